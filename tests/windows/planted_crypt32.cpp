// A stand-in for crypt32.dll such as someone could leave beside the program.
// Its data-protection calls fail, so a program that loaded it on Windows would
// store passwords in the weaker "b64:" form. (Wine may run its own crypt32 in
// its place, but reports the planted file as the module's path; the check
// looks at that path.)

extern "C" {

__declspec(dllexport) int __stdcall CryptProtectData(void*, void*, void*, void*, void*,
                                                     unsigned long, void*) {
    return 0;
}

__declspec(dllexport) int __stdcall CryptUnprotectData(void*, void*, void*, void*, void*,
                                                       unsigned long, void*) {
    return 0;
}
}
