// The program's start and exit routines.
#pragma once

// Starts the program: shows the main window and runs it until it is closed.
// Returns 0.
int programStart();

// Releases the program-wide state; runs once when the program ends.
void releaseGlobals();
