#pragma once

// vhtool sound: information on sound files and conversions between them.
int RunSoundCommand(int argc, char** argv);
