// Tandel/video/CodecLibrary.cpp - opens libavutil and libavcodec on first use.
#include <Tandel/video/CodecLibrary.hpp>

#include <Torvik/log/Trace.hpp>

#include <dlfcn.h>

#include <memory>

namespace Tandel::CodecLibrary
{
  namespace
  {
    constexpr const char* AvutilName = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);
    constexpr const char* AvcodecName = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);

    struct Loaded
    {
      std::unique_ptr<const Functions> functions;
      QString error;
    };

    // Made on first use and never destroyed (the libraries are never
    // closed either): a worker that still frees a frame or a codec while
    // the process ends must find the functions.
    const Loaded& loaded()
    {
      static const Loaded* const once = [] {
        auto* result = new Loaded;
        result->functions = loadFrom(AvutilName, AvcodecName, &result->error);
        if (!result->functions)
          Torvik::Trace::error("CodecLibrary # %s", qUtf8Printable(result->error));
        return result;
      }();
      return *once;
    }

    template <typename F>
    bool resolve(void* library, const char* libraryName, const char* name, F& target, QString* error)
    {
      dlerror();
      void* symbol = dlsym(library, name);
      if (!symbol)
      {
        *error = QStringLiteral("The video codec library %1 has no %2")
                   .arg(QString::fromUtf8(libraryName), QString::fromUtf8(name));
        return false;
      }
      target = reinterpret_cast<F>(symbol);
      return true;
    }
  } // namespace

  std::unique_ptr<const Functions> loadFrom(const char* avutilName, const char* avcodecName, QString* error)
  {
    // The libraries stay loaded for the life of the process: frames and
    // contexts made by them may be freed as late as static destruction.
    void* avutil = dlopen(avutilName, RTLD_NOW | RTLD_LOCAL);
    void* avcodec = avutil ? dlopen(avcodecName, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!avutil || !avcodec)
    {
      const char* reason = dlerror();
      *error = QStringLiteral("The video codec library %1 could not be loaded: %2")
                 .arg(QString::fromUtf8(avutil ? avcodecName : avutilName),
                      QString::fromUtf8(reason ? reason : "unknown reason"));
      if (avutil)
        dlclose(avutil);
      return nullptr;
    }
    auto functions = std::make_unique<Functions>();
    const bool ok =
      resolve(avutil, avutilName, "av_buffer_create", functions->bufferCreate, error) &&
      resolve(avutil, avutilName, "av_dict_free", functions->dictFree, error) &&
      resolve(avutil, avutilName, "av_dict_set", functions->dictSet, error) &&
      resolve(avutil, avutilName, "av_frame_alloc", functions->frameAlloc, error) &&
      resolve(avutil, avutilName, "av_frame_clone", functions->frameClone, error) &&
      resolve(avutil, avutilName, "av_frame_free", functions->frameFree, error) &&
      resolve(avutil, avutilName, "av_frame_get_buffer", functions->frameGetBuffer, error) &&
      resolve(avutil, avutilName, "av_frame_unref", functions->frameUnref, error) &&
      resolve(avcodec, avcodecName, "av_packet_alloc", functions->packetAlloc, error) &&
      resolve(avcodec, avcodecName, "av_packet_free", functions->packetFree, error) &&
      resolve(avcodec, avcodecName, "avcodec_alloc_context3", functions->allocContext, error) &&
      resolve(avcodec, avcodecName, "avcodec_find_decoder_by_name", functions->findDecoderByName, error) &&
      resolve(avcodec, avcodecName, "avcodec_find_encoder_by_name", functions->findEncoderByName, error) &&
      resolve(avcodec, avcodecName, "avcodec_free_context", functions->freeContext, error) &&
      resolve(avcodec, avcodecName, "avcodec_open2", functions->open, error) &&
      resolve(avcodec, avcodecName, "avcodec_receive_frame", functions->receiveFrame, error) &&
      resolve(avcodec, avcodecName, "avcodec_receive_packet", functions->receivePacket, error) &&
      resolve(avcodec, avcodecName, "avcodec_send_frame", functions->sendFrame, error) &&
      resolve(avcodec, avcodecName, "avcodec_send_packet", functions->sendPacket, error);
    if (!ok)
    {
      dlclose(avcodec);
      dlclose(avutil);
      return nullptr;
    }
    error->clear();
    return functions;
  }

  const Functions* functions() { return loaded().functions.get(); }

  QString loadError() { return loaded().error; }
} // namespace Tandel::CodecLibrary
