#pragma once
// The dynamic loader the codec binders call: images are shared libraries opened with dlopen, and a
// symbol named the Mach-O way ("_" followed by the function's name) is looked up without the "_".
// Images are never unloaded (the binders keep function addresses for the life of the process).

struct LLoadedImage;
using NSImage = const LLoadedImage*;
using NSSymbol = void*;

// The image of the library at path, or null (the loader's message is kept for NSLoaderError).
NSImage NSAddImage(const char* path, int options);
// The symbol, or null when the image is null or has no such symbol.
NSSymbol NSLookupSymbolInImage(NSImage image, const char* symbolName, int options);
void* NSAddressOfSymbol(NSSymbol symbol);
// Why the last NSAddImage of this thread failed ("" when it did not).
const char* NSLoaderError();
// A function's address by the naming rule of the binders: the symbol "_" followed by the name,
// looked up in the image; null without the image or the symbol.
void* LLookUpFunction(NSImage image, const char* name);
// The file the image was loaded from (symbolic links resolved by the loader), "" for null.
const char* NSImageFilePath(NSImage image);
