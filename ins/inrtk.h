// Inertial RTK link.
#pragma once

void *INRTK_Manage_Thread(void *);
