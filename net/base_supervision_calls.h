// Base-station routines the transfer manager calls while it supervises a
// smart (DizovEded) base.
#pragma once

// Starts the DizovEded station from the current position.
int Set_DizovEded_station();
// Stops the DizovEded station.
int Shutdown_DizovEded_station();
