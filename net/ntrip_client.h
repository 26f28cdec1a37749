// NTRIP client.
#pragma once

void DestroyNtripClientThread();
