// The translation unit that the test framework's precompiled headers are made for (see
// tests/CMakeLists.txt); the test programs reuse them.
