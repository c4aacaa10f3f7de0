// Screel/ffmpeg/CudaShimPrivate.hpp - not API: FFmpeg's CUDA device context
// without the CUDA toolkit's <cuda.h>, which Debian main lacks. The types it
// needs come from the FFmpeg NVIDIA headers (ffnvcodec), which define
// CUDA_VERSION so that FFmpeg's header does not include <cuda.h>.
#pragma once

#include <ffnvcodec/dynlink_cuda.h>

extern "C"
{
#include <libavutil/hwcontext_cuda.h>
}
