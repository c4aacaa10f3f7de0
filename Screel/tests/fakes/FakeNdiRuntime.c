/* A stand-in for the NDI runtime library, built by the tests in two forms:
   with the entry point NDIlib_v6_load (which counts its calls and hands out
   nothing) and without it. */
#define FAKE_EXPORT __attribute__((visibility("default")))

FAKE_EXPORT int fakeNdiLoadCalls = 0;

FAKE_EXPORT int fakeNdiRuntimeMarker(void) { return 1; }

#ifdef FAKE_NDI_WITH_LOAD
FAKE_EXPORT const void* NDIlib_v6_load(void)
{
  ++fakeNdiLoadCalls;
  return 0;
}
#endif
