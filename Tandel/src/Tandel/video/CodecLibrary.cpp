// Tandel/video/CodecLibrary.cpp - opens libavutil and libavcodec on first
// use, and libavformat and libavdevice when a client first streams.
#include <Tandel/video/CodecLibrary.hpp>

#include <Torvik/log/Trace.hpp>

// Loads the codec and streaming libraries at run time and hands out their functions as tables of
// pointers. The headers supply only types and version numbers; each call goes through an address
// found with dlsym. functions() and loadError() share one cached load of the codec pair, while
// setUpStreamLayers() and layersError() share a separate one-time set-up of the format and device
// pair. Both caches keep a failure as well as a success, so a library that could not be opened is
// not tried again in the same process.
extern "C"
{
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
}

#include <dlfcn.h>

#include <atomic>
#include <memory>
#include <type_traits>

namespace Tandel::CodecLibrary
{
  namespace
  {
    // The major number comes from the headers compiled against: with major N the name ends in
    // ".so.N". Another major may lay out its structs differently, so the name must follow the
    // headers.
    constexpr const char* AvutilName = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);
    constexpr const char* AvcodecName = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
    constexpr const char* AvformatName = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);
    constexpr const char* AvdeviceName = "libavdevice.so." AV_STRINGIFY(LIBAVDEVICE_VERSION_MAJOR);

    // resolve() casts whatever address it finds, so a wrong pointer type would go unnoticed there.
    // These checks compare the table's types with the headers at compile time, and decltype alone
    // creates no link dependency.
    static_assert(std::is_same_v<decltype(LayerFunctions::networkInit), decltype(&::avformat_network_init)>);
    static_assert(std::is_same_v<decltype(LayerFunctions::registerAllDevices), decltype(&::avdevice_register_all)>);

    // Either functions is set and error is empty, or functions is null and error says why.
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
      // The initialiser of a local static runs once even when several threads arrive together; the
      // others wait for it to finish.
      static const Loaded* const once = [] {
        auto* result = new Loaded;
        result->functions = loadFrom(AvutilName, AvcodecName, &result->error);
        if (!result->functions)
          Torvik::Trace::error("CodecLibrary # %s", qUtf8Printable(result->error));
        return result;
      }();
      return *once;
    }

    // Looks up one symbol and stores it in target, whose type F is taken from the table's field.
    // On failure target is left alone and error names the library and the symbol.
    template <typename F>
    bool resolve(const QString& kind, void* library, const char* libraryName, const char* name, F& target,
                 QString* error)
    {
      dlerror();
      void* symbol = dlsym(library, name);
      if (!symbol)
      {
        *error =
          QStringLiteral("The %1 %2 has no %3").arg(kind, QString::fromUtf8(libraryName), QString::fromUtf8(name));
        return false;
      }
      target = reinterpret_cast<F>(symbol);
      return true;
    }

    template <typename F>
    bool resolve(void* library, const char* libraryName, const char* name, F& target, QString* error)
    {
      return resolve(QStringLiteral("video codec library"), library, libraryName, name, target, error);
    }

    // Stays 0 until a set-up succeeds; the static in layersSetUp() keeps it from passing 1.
    std::atomic<int> s_layerSetUps{0};

    struct LayersSetUp
    {
      bool ok = false;
      QString error;
    };

    // Set up once, on the first stream; like the codec libraries, the two
    // libraries are never closed.
    const LayersSetUp& layersSetUp()
    {
      static const LayersSetUp* const once = [] {
        auto* result = new LayersSetUp;
        // This table is needed only for the two calls below and is freed on return; the libraries
        // themselves stay open.
        const std::unique_ptr<const LayerFunctions> functions =
          loadLayersFrom(AvformatName, AvdeviceName, &result->error);
        if (!functions)
        {
          Torvik::Trace::error("CodecLibrary # %s", qUtf8Printable(result->error));
          return result;
        }
        // The device layer registers its devices with libavformat, whose
        // network layer is set up first, as a program that links both does.
        const int network = functions->networkInit();
        // A network failure is only logged: the devices are still registered and the set-up still
        // counts as done.
        if (network < 0)
          Torvik::Trace::warning("CodecLibrary # avformat_network_init returned %d", network);
        functions->registerAllDevices();
        // The release pairs with the acquire in layerSetUps(), so a thread that reads 1 also sees
        // the effects of the set-up.
        s_layerSetUps.fetch_add(1, std::memory_order_release);
        result->ok = true;
        Torvik::Trace::trace("TandelVideo", Torvik::Trace::DEBUG,
                             "CodecLibrary # set up the network layer of %s and the device layer of %s", AvformatName,
                             AvdeviceName);
        return result;
      }();
      return *once;
    }
  } // namespace

  // Opens and resolves afresh on each call, without the cache. error must not be null: it is
  // written on failure and cleared on success.
  std::unique_ptr<const Functions> loadFrom(const char* avutilName, const char* avcodecName, QString* error)
  {
    // The libraries stay loaded for the life of the process: frames and
    // contexts made by them may be freed as late as static destruction.
    void* avutil = dlopen(avutilName, RTLD_NOW | RTLD_LOCAL);
    // Tried only once libavutil is open, so the loader's message below belongs to the first
    // library that failed. RTLD_NOW makes unresolved symbols fail here instead of at a later call.
    void* avcodec = avutil ? dlopen(avcodecName, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!avutil || !avcodec)
    {
      // Read before dlclose, which can replace the loader's pending message.
      const char* reason = dlerror();
      *error = QStringLiteral("The video codec library %1 could not be loaded: %2")
                 .arg(QString::fromUtf8(avutil ? avcodecName : avutilName),
                      QString::fromUtf8(reason ? reason : "unknown reason"));
      // If libavutil is open here, libavcodec is the one that failed, so this is the only handle
      // to give back.
      if (avutil)
        dlclose(avutil);
      return nullptr;
    }
    auto functions = std::make_unique<Functions>();
    // The chain stops at the first missing symbol, so error names that one. If av_frame_clone is
    // absent, av_frame_free and everything after it are not looked up.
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
      // Closed in the reverse order of opening; the partly filled table is dropped with its
      // unique_ptr, so no pointer into the closed libraries gets out.
      dlclose(avcodec);
      dlclose(avutil);
      return nullptr;
    }
    error->clear();
    return functions;
  }

  // Follows the same steps and the same error contract as loadFrom(), but only resolves the two
  // functions; calling them is left to layersSetUp().
  std::unique_ptr<const LayerFunctions> loadLayersFrom(const char* avformatName, const char* avdeviceName,
                                                       QString* error)
  {
    const QString kind = QStringLiteral("video stream library");
    void* avformat = dlopen(avformatName, RTLD_NOW | RTLD_LOCAL);
    void* avdevice = avformat ? dlopen(avdeviceName, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!avformat || !avdevice)
    {
      const char* reason = dlerror();
      *error = QStringLiteral("The %1 %2 could not be loaded: %3")
                 .arg(kind, QString::fromUtf8(avformat ? avdeviceName : avformatName),
                      QString::fromUtf8(reason ? reason : "unknown reason"));
      if (avformat)
        dlclose(avformat);
      return nullptr;
    }
    auto functions = std::make_unique<LayerFunctions>();
    const bool ok =
      resolve(kind, avformat, avformatName, "avformat_network_init", functions->networkInit, error) &&
      resolve(kind, avdevice, avdeviceName, "avdevice_register_all", functions->registerAllDevices, error);
    if (!ok)
    {
      dlclose(avdevice);
      dlclose(avformat);
      return nullptr;
    }
    error->clear();
    return functions;
  }

  // The first call does the whole set-up and may block on loading; later calls return the stored
  // result.
  bool setUpStreamLayers() { return layersSetUp().ok; }

  QString layersError() { return layersSetUp().error; }

  // Reads the counter without starting a set-up, unlike the two functions above.
  int layerSetUps() { return s_layerSetUps.load(std::memory_order_acquire); }

  // Null when loading failed, so callers must check it unless they already hold something the
  // library made.
  const Functions* functions() { return loaded().functions.get(); }

  // Triggers the load if nothing has yet; empty means the functions are available.
  QString loadError() { return loaded().error; }
} // namespace Tandel::CodecLibrary
