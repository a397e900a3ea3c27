#pragma once
// "vhtool settings …": list, read and change the current user's settings.

// argv[0] is "settings"; returns the process exit status.
int RunSettingsCommand(int argc, char** argv);
