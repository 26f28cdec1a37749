// The hooks through which lower layers reach the layers above them, filled
// in one place.  Start-up calls it first; the tests call it before they run.
#pragma once

void App_Wire();
