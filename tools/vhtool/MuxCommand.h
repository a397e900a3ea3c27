#pragma once

// vhtool mux: puts an H.264 elementary stream into a container file.
int RunMuxCommand(int argc, char** argv);
