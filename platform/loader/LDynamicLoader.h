#pragma once
// The dynamic loader the codec binders call: images are shared libraries opened with dlopen, and a
// symbol named the Mach-O way ("_" followed by the function's name) is looked up without the "_".
// Images are never unloaded (the binders keep function addresses for the life of the process).
//
// This is the one place where the program loads a library. A library is loaded only when it is a
// component file (platform/components) that passes every rule of platform/loader/LLibraryTrust.h:
// a trusted folder, a link into the system's library folders, a root-owned file whose SONAME is the
// one the component stands for. A refused library is never opened by ld.so, so none of its code
// runs; NSLoaderError says why.

struct LLoadedImage;
using NSImage = const LLoadedImage*;
using NSSymbol = void*;

// The image of the library at path, or null (the reason is kept for NSLoaderError).
NSImage NSAddImage(const char* path, int options);
// The symbol, or null when the image is null or has no such symbol.
NSSymbol NSLookupSymbolInImage(NSImage image, const char* symbolName, int options);
void* NSAddressOfSymbol(NSSymbol symbol);
// Why the last NSAddImage of this thread failed, as a sentence that names the file ("" when it
// did not).
const char* NSLoaderError();
// A function's address by the naming rule of the binders: the symbol "_" followed by the name,
// looked up in the image; null without the image or the symbol.
void* LLookUpFunction(NSImage image, const char* name);
// The file the image was loaded from (symbolic links resolved), "" for null.
const char* NSImageFilePath(NSImage image);
