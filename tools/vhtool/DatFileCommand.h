#pragma once

// vhtool datfile: reads and edits the INI-style data files.
int RunDatFileCommand(int argc, char** argv);
