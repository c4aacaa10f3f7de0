/* A stand-in for the "rgbeasy" library: the five calls the discovery makes,
   driven by the variables below, which the tests set through the loader.
   The build adds a stub for every other name the library must export. */
#include <stdint.h>
#include <string.h>

#define FAKE_EXPORT __attribute__((visibility("default")))
/* Length of every per-input array below. Raising it means extending the initialisers too, or the
   new inputs start with empty names and zero sizes. */
#define FAKE_RGB_INPUTS 4

/* Zero means success. Any other value is returned as it is, and the call then leaves its output
   untouched. */
FAKE_EXPORT uint32_t fakeRgbLoadResult = 0;
FAKE_EXPORT uint32_t fakeRgbInputsResult = 0;
FAKE_EXPORT uint32_t fakeRgbInputCount = 2;
/* A name set by a test needs its terminator within the 64 bytes, because it is copied with strcpy. */
FAKE_EXPORT char fakeRgbInputNames[FAKE_RGB_INPUTS][64] = {"Card Input", "Card Input", "Card Input", "Card Input"};
FAKE_EXPORT uint32_t fakeRgbSignalResult[FAKE_RGB_INPUTS] = {0, 0, 0, 0};
FAKE_EXPORT uint32_t fakeRgbSignalType[FAKE_RGB_INPUTS] = {1, 1, 1, 1};
FAKE_EXPORT uint32_t fakeRgbWidth[FAKE_RGB_INPUTS] = {1920, 1920, 1920, 1920};
FAKE_EXPORT uint32_t fakeRgbHeight[FAKE_RGB_INPUTS] = {1080, 1080, 1080, 1080};
FAKE_EXPORT int fakeRgbFreeCalls = 0;
FAKE_EXPORT int fakeRgbBadRecords = 0;

FAKE_EXPORT uint32_t RGBLoad(uint64_t* handle)
{
  if (fakeRgbLoadResult != 0)
    return fakeRgbLoadResult;
  *handle = 0x5eed;
  return 0;
}

FAKE_EXPORT uint32_t RGBFree(uint64_t handle)
{
  /* Only the handle given out by RGBLoad counts; another value still returns 0. */
  if (handle == 0x5eed)
    ++fakeRgbFreeCalls;
  return 0;
}

FAKE_EXPORT uint32_t RGBGetNumberOfInputs(uint32_t* count)
{
  if (fakeRgbInputsResult != 0)
    return fakeRgbInputsResult;
  *count = fakeRgbInputCount;
  return 0;
}

FAKE_EXPORT uint32_t RGBGetInputInfoA(uint32_t index, void* info)
{
  uint32_t size = 0;
  /* The caller must store the record's size in its first four bytes. Anything but 316 is counted
     and refused before the record is written to. */
  memcpy(&size, info, sizeof(size));
  if (size != 316)
  {
    ++fakeRgbBadRecords;
    return 2;
  }
  /* The second limit guards the arrays: with a count of 6, index 4 passes the first test but has
     no name. */
  if (index >= fakeRgbInputCount || index >= FAKE_RGB_INPUTS)
    return 1;
  strcpy((char*)info + 48, fakeRgbInputNames[index]);
  return 0;
}

FAKE_EXPORT uint32_t RGBGetInputSignalType(uint32_t index, uint32_t* signalType, uint32_t* width, uint32_t* height,
                                           uint32_t* refreshRate)
{
  /* Checks the array length only, so with the default count of 2, index 3 still answers. */
  if (index >= FAKE_RGB_INPUTS)
    return 1;
  if (fakeRgbSignalResult[index] != 0)
    return fakeRgbSignalResult[index];
  *signalType = fakeRgbSignalType[index];
  *width = fakeRgbWidth[index];
  *height = fakeRgbHeight[index];
  *refreshRate = 60000;
  return 0;
}
