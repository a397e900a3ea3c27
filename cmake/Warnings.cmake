# Every target of the project compiles with these warnings; the build is kept free of them.
add_compile_options(-Wall -Wextra)
# GCC 12 reports std::string concatenations as overlapping copies when it inlines them at -O3
# (its bug 105329); the warning is wrong there, and only there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()
