// Device detection and provisioning.
#pragma once

void dev_detect();
