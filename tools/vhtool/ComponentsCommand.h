#pragma once

// vhtool components: the codec libraries the program binds at run time.
int RunComponentsCommand(int argc, char** argv);
