// Radio modem messages.
#pragma once

int SendConfig2Radio();
