// BezierSplineRenderer.cpp - the stroke table, per-context vertex stores and
// views, the batched draw and the cleaner of unused views.
#include "BezierSplineRenderer.hpp"

#include "SplineRenderSteps.hpp"

#include <Glimra/gl/RenderContext.hpp>
#include <Glimra/render/Buffer.hpp>
#include <Glimra/render/RenderCommand.hpp>
#include <Glimra/render/RenderManager.hpp>
#include <Glimra/render/VertexArray.hpp>
#include <Glimra/render/VertexDescription.hpp>
#include <Glimra/spline/BezierSplineTessellator.hpp>
#include <Glimra/spline/SplineBounds.hpp>

#include <Attrix/Node.hpp>
#include <Geomi/ClipStack.hpp>
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/Task.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QByteArray>

#include <algorithm>
#include <climits>
#include <map>
#include <mutex>
#include <set>

namespace Glimra
{
  using SplineRenderSteps::DrawRecord;
  using Vertex = BezierSplineTessellator::Vertex;

  namespace
  {
    // Keeps a table of Bezier strokes sorted by id and draws those visible in a view as one
    // multi-draw command. Changing a stroke only marks caches stale; render() picks a detail
    // level, updates the view's draw list, tessellates what is missing through prepare() and
    // uploads the vertices. Tessellations are shared between render threads under locks, while
    // vertex stores, records and views belong to one thread each. The stroke table has no lock, so
    // it must not change during a render. A background task arranges the sweeps that drop views
    // left unused.
    constexpr size_t rendererInitialStore = 512;

    // One stroke tessellated for one detail level. ready is stored with release order after
    // vertices is filled, so a thread that loads true with acquire order sees the complete vector
    // without taking the mutex.
    struct RendererLevel
    {
      std::atomic<bool> ready{false};
      std::mutex mutex;
      std::vector<Vertex> vertices;
    };

    struct RendererEntry
    {
      BezierSplineRenderer::Stroke stroke;
      // Raised by invalidate(). prepare() refreshes a DrawRecord with a lower version when it is
      // next asked for, so the records need no visit when a stroke changes.
      uint64_t version = 1;
      std::vector<std::unique_ptr<RendererLevel>> levels;
      std::atomic<bool> levelsSized{false};
      std::mutex mutex;

      void invalidate()
      {
        ++version;
        for (auto& level : levels)
          level->ready.store(false, std::memory_order_release);
      }
    };

    // What one view last drew in one context. rect is the culling area the draw list was built
    // for, and an empty rect forces a rebuild. The three id sets gather stroke changes until the
    // view's next render.
    struct RendererView
    {
      int level = INT_MIN;
      Geomi::Rectf rect;
      std::vector<DrawRecord> drawList;
      bool needsSort = false;
      std::set<int64_t> removed;
      std::set<int64_t> changed;
      std::set<int64_t> added;
      Torvik::TimeStamp lastUsed;
    };

    // State of one render thread. The views share the vertex store, and records holds for each
    // stroke id one DrawRecord per detail level, locating its vertices in that store.
    struct RendererContext
    {
      Buffer buffer;
      VertexArray vertexArray;
      std::vector<Vertex> store;
      std::vector<std::pair<QByteArray, RendererView>> views;
      std::map<int64_t, std::vector<DrawRecord>> records;
      int shrinkCounter = 0;
      int64_t lastFrame = -1;
      uint64_t drawnVertices = 0;

      RendererContext()
      {
        VertexDescription description;
        // VertexArrayGL::upload looks these names up in the program, and the types and order have
        // to match the layout of Vertex.
        description.addAttribute<Geomi::Vector2f>(QStringLiteral("vertex_position"));
        description.addAttribute<Geomi::Vector4T<float>>(QStringLiteral("vertex_color"));
        vertexArray.addBinding(buffer, description);
        store.reserve(rendererInitialStore);
      }

      void dropAll()
      {
        // Views and records go together with the store because their records locate vertices in
        // it.
        views.clear();
        records.clear();
        store.clear();
      }
    };

    bool rendererTranslucent(const Torvik::ColorPMA& color) { return color.alpha() < 1.0f; }

    /// The renderers that have drawn since the last sweep, and whether the
    /// cleaner is scheduled.
    std::mutex rendererRegistryMutex;
    std::set<BezierSplineRenderer::D*>& rendererRegistry()
    {
      static std::set<BezierSplineRenderer::D*> registry;
      return registry;
    }
    // Guarded by rendererRegistryMutex. It stays true while a cleaner task is pending, so render()
    // adds no second one.
    bool rendererCleanerScheduled = false;
  }

  struct BezierSplineRenderer::D
  {
    RenderOptions options;
    SplineRenderSteps::LevelRange levels;
    std::vector<std::unique_ptr<RendererEntry>> strokes;
    /// Filled on first use per render thread.
    mutable ContextArrayT<std::unique_ptr<RendererContext>> contexts;
    mutable std::atomic<bool> registered{false};
    // Number of strokes in the table with alpha below 1. Adding, removing or recolouring a stroke
    // has to keep it in step, since render() derives the command's translucent flag from it.
    int translucentCount = 0;
    mutable std::atomic<uint64_t> tessellations{0};

    class CleanerTask : public Torvik::Task
    {
    public:
      CleanerTask() : Torvik::Task(1.0f) {}
      void doTask() override
      {
        std::unique_lock lock(rendererRegistryMutex);
        if (rendererRegistry().empty())
        {
          // Cleared under the same lock that found the registry empty, so a renderer registering
          // afterwards sees false and schedules a new task.
          rendererCleanerScheduled = false;
          setFinished();
          return;
        }
        // sweep() locks this same non-recursive mutex, so it is released before the sweep is
        // handed over.
        lock.unlock();
        Attrix::Node::invokeAfterUpdate([] { sweep(Torvik::TimeStamp::currentTime()); });
        scheduleFromNowSecs(SplineRenderSteps::viewExpirySeconds);
      }
    };

    static void sweep(const Torvik::TimeStamp& now)
    {
      std::lock_guard lock(rendererRegistryMutex);
      auto& registry = rendererRegistry();
      for (auto it = registry.begin(); it != registry.end();)
      {
        D* renderer = *it;
        if (renderer->sweepViews(now) == 0)
        {
          // A renderer without views leaves the registry, and the cleared flag makes its next
          // render() register it again.
          renderer->registered.store(false);
          it = registry.erase(it);
        }
        else
          ++it;
      }
    }

    /// Drops expired views; returns the views left in all contexts.
    size_t sweepViews(const Torvik::TimeStamp& now)
    {
      size_t left = 0;
      for (auto& context : contexts)
      {
        if (!context)
          continue;
        auto& views = context->views;
        for (size_t i = 0; i < views.size();)
        {
          if (SplineRenderSteps::isViewExpired(views[i].second.lastUsed, now))
          {
            // The last view fills the gap, and i stays put so that the moved view is checked too.
            // Order does not matter, as render() finds views by their id.
            if (i + 1 != views.size())
              views[i] = std::move(views.back());
            views.pop_back();
          }
          else
            ++i;
        }
        left += views.size();
      }
      return left;
    }

    // Binary search, which relies on addStroke() keeping the table sorted by id.
    RendererEntry* find(int64_t id) const
    {
      auto it = std::lower_bound(strokes.begin(), strokes.end(), id,
                                 [](const std::unique_ptr<RendererEntry>& e, int64_t v) { return e->stroke.id < v; });
      return it != strokes.end() && (*it)->stroke.id == id ? it->get() : nullptr;
    }

    template <typename F>
    void forEachView(F&& f)
    {
      for (auto& context : contexts)
        if (context)
          for (auto& view : context->views)
            f(view.second);
    }

    void markChanged(RendererEntry& entry)
    {
      entry.invalidate();
      forEachView([&](RendererView& view) { view.changed.insert(entry.stroke.id); });
    }

    void dropAllContexts()
    {
      for (auto& context : contexts)
        if (context)
          context->dropAll();
    }

    // Returns the stroke's record for this level and context, tessellating and placing vertices
    // only where they are stale. The tessellation is shared by the contexts; the record is this
    // context's own.
    const DrawRecord& prepare(RendererContext& context, RendererEntry& entry, int level, float factor) const
    {
      if (!entry.levelsSized.load(std::memory_order_acquire))
      {
        std::lock_guard lock(entry.mutex);
        // Checked again under the lock, because another render thread may have built the levels
        // while this one waited.
        if (!entry.levelsSized.load(std::memory_order_relaxed))
        {
          entry.levels.clear();
          for (int i = 0; i < levels.count; ++i)
            entry.levels.push_back(std::make_unique<RendererLevel>());
          entry.levelsSized.store(true, std::memory_order_release);
        }
      }
      RendererLevel& cache = *entry.levels[size_t(level)];
      if (!cache.ready.load(std::memory_order_acquire))
      {
        // Each level has its own mutex: threads at different levels of a stroke tessellate side by
        // side, while those at the same level wait for the first one's result.
        std::lock_guard lock(cache.mutex);
        if (!cache.ready.load(std::memory_order_relaxed))
        {
          cache.vertices.clear();
          BezierSplineTessellator tessellator(cache.vertices, factor * options.tolerance,
                                              factor * options.outlineTolerance);
          tessellator.tessellate(*entry.stroke.path, entry.stroke.color, entry.stroke.style);
          tessellations.fetch_add(1, std::memory_order_relaxed);
          cache.ready.store(true, std::memory_order_release);
        }
      }
      std::vector<DrawRecord>& perLevel = context.records[entry.stroke.id];
      if (perLevel.size() != size_t(levels.count))
        perLevel.resize(size_t(levels.count));
      DrawRecord& record = perLevel[size_t(level)];
      // A stroke changed twice since its last draw, from version 3 to 5, is placed once: 3 >= 5
      // fails, the record takes version 5, and the next call returns here.
      if (record.version >= entry.version)
        return record;
      record.id = entry.stroke.id;
      record.depth = entry.stroke.depth;
      record.version = entry.version;
      const SplineRenderSteps::Placement placement =
        SplineRenderSteps::placeVertices(context.store, record, cache.vertices);
      // Vertices rewritten inside the existing store are marked here; appended ones belong to the
      // tail that render() marks.
      if (!placement.appended && placement.dirtyEnd > placement.dirtyBegin && context.buffer.data())
        context.buffer.invalidateRegion(placement.dirtyBegin, placement.dirtyEnd - placement.dirtyBegin);
      return record;
    }
  };

  BezierSplineRenderer::BezierSplineRenderer() : BezierSplineRenderer(RenderOptions()) {}

  BezierSplineRenderer::BezierSplineRenderer(const RenderOptions& options) : d(std::make_unique<D>())
  {
    d->levels = SplineRenderSteps::levelRange(d->options.minScale, d->options.maxScale);
    setRenderOptions(options);
  }

  BezierSplineRenderer::~BezierSplineRenderer()
  {
    if (d->registered.load())
    {
      // Waits for a sweep in progress and takes the pointer out, so that no later sweep reaches a
      // destroyed renderer.
      std::lock_guard lock(rendererRegistryMutex);
      rendererRegistry().erase(d.get());
    }
  }

  BezierSplineRenderer::RenderOptions BezierSplineRenderer::renderOptions() const { return d->options; }

  void BezierSplineRenderer::setRenderOptions(const RenderOptions& options)
  {
    const SplineRenderSteps::LevelRange range = SplineRenderSteps::levelRange(options.minScale, options.maxScale);
    // The level range and the tolerances shape the tessellated vertices, so a change drops
    // everything derived from them. Options such as drawLines and statistics are read at each
    // render and need no reset.
    if (!(range == d->levels) || options.tolerance != d->options.tolerance ||
        options.outlineTolerance != d->options.outlineTolerance)
    {
      d->dropAllContexts();
      for (auto& entry : d->strokes)
      {
        entry->invalidate();
        // Makes prepare() build the level caches anew, since their number follows the level range.
        entry->levelsSized.store(false);
      }
    }
    d->options = options;
    d->levels = range;
  }

  // Returns the stroke's id, or 0 for a null path or an id already in the table. A stroke with id
  // 0 gets a generated one. The path is kept as a pointer and read again at each tessellation, so
  // it must stay alive while the stroke is in the table.
  int64_t BezierSplineRenderer::addStroke(const Stroke& stroke)
  {
    if (!stroke.path)
      return 0;
    auto entry = std::make_unique<RendererEntry>();
    entry->stroke = stroke;
    if (entry->stroke.id == 0)
      entry->stroke.id = Attrix::Node::generateId();
    const int64_t id = entry->stroke.id;
    if (d->find(id))
      return 0;
    if (entry->stroke.bounds.isEmpty())
      entry->stroke.bounds = splineBoundsApproximation2D(*stroke.path);
    if (rendererTranslucent(entry->stroke.color))
      ++d->translucentCount;
    // Grow by 8/5 before looking up the place: growing moves the table.
    if (d->strokes.size() == d->strokes.capacity())
      d->strokes.reserve(std::max<size_t>(8, d->strokes.size() * 8 / 5));
    auto at = std::lower_bound(d->strokes.begin(), d->strokes.end(), id,
                               [](const std::unique_ptr<RendererEntry>& e, int64_t v) { return e->stroke.id < v; });
    d->strokes.insert(at, std::move(entry));
    d->forEachView([id](RendererView& view) { view.added.insert(id); });
    return id;
  }

  BezierSplineRenderer::Stroke BezierSplineRenderer::stroke(int64_t id) const
  {
    const RendererEntry* entry = d->find(id);
    return entry ? entry->stroke : Stroke();
  }

  BezierSplineRenderer::Stroke BezierSplineRenderer::takeStroke(int64_t id)
  {
    auto at = std::lower_bound(d->strokes.begin(), d->strokes.end(), id,
                               [](const std::unique_ptr<RendererEntry>& e, int64_t v) { return e->stroke.id < v; });
    if (at == d->strokes.end() || (*at)->stroke.id != id)
      return Stroke();
    const Stroke taken = (*at)->stroke;
    if (rendererTranslucent(taken.color))
      --d->translucentCount;
    d->strokes.erase(at);
    // An addition not yet drawn is cancelled, and the id is noted as removed for draw lists that
    // already hold it.
    d->forEachView([id](RendererView& view) {
      view.added.erase(id);
      view.changed.erase(id);
      view.removed.insert(id);
    });
    // A stroke added again under this id starts at version 1, so a record left behind would pass
    // the check in prepare() and draw the old vertices.
    for (auto& context : d->contexts)
      if (context)
        context->records.erase(id);
    return taken;
  }

  void BezierSplineRenderer::setStrokeColor(int64_t id, const Torvik::ColorPMA& color)
  {
    RendererEntry* entry = d->find(id);
    if (!entry)
      return;
    // Computed before the colour is replaced: opaque to translucent gives 1 - 0 = 1, the reverse
    // gives -1, and staying of the same kind gives 0.
    d->translucentCount += int(rendererTranslucent(color)) - int(rendererTranslucent(entry->stroke.color));
    entry->stroke.color = color;
    d->markChanged(*entry);
  }

  void BezierSplineRenderer::setStrokeDepth(int64_t id, float depth)
  {
    RendererEntry* entry = d->find(id);
    if (!entry)
      return;
    // Depth is no input to the tessellation, so the version stays and the draw lists are patched
    // and sorted again instead.
    entry->stroke.depth = depth;
    d->forEachView([&](RendererView& view) {
      for (DrawRecord& record : view.drawList)
      {
        if (record.id == id)
        {
          record.depth = depth;
          view.needsSort = true;
        }
      }
    });
    // The cached records need the new depth as well: with the version unchanged, prepare() would
    // hand out the old value.
    for (auto& context : d->contexts)
    {
      if (!context)
        continue;
      auto it = context->records.find(id);
      if (it != context->records.end())
        for (DrawRecord& record : it->second)
          record.depth = depth;
    }
  }

  void BezierSplineRenderer::setStrokePath(int64_t id, const std::vector<BezierNode>* path, const Geomi::Rectf& bounds)
  {
    RendererEntry* entry = d->find(id);
    if (!entry || !path)
      return;
    // The same pointer is not treated as a no-op, so passing it again is also how an edit made in
    // place reaches the caches.
    entry->stroke.path = path;
    entry->stroke.bounds = bounds.isEmpty() ? splineBoundsApproximation2D(*path) : bounds;
    d->markChanged(*entry);
  }

  void BezierSplineRenderer::setStrokeStyle(int64_t id, SplineStyle style)
  {
    RendererEntry* entry = d->find(id);
    if (!entry || (entry->stroke.style.beginCap == style.beginCap && entry->stroke.style.endCap == style.endCap))
      return;
    entry->stroke.style = style;
    d->markChanged(*entry);
  }

  void BezierSplineRenderer::clear()
  {
    d->dropAllContexts();
    d->strokes.clear();
    d->translucentCount = 0;
  }

  void BezierSplineRenderer::render(RenderContext& rc) const
  {
    if (d->strokes.empty())
      return;
    // The exchange lets one thread do the registration, and later renders skip the lock until a
    // sweep clears the flag.
    if (!d->registered.exchange(true))
    {
      std::lock_guard lock(rendererRegistryMutex);
      rendererRegistry().insert(d.get());
      if (!rendererCleanerScheduled)
      {
        auto task = std::make_shared<D::CleanerTask>();
        task->scheduleFromNowSecs(SplineRenderSteps::viewExpirySeconds);
        Torvik::BGThread::instance()->addTask(task);
        rendererCleanerScheduled = true;
      }
    }
    const unsigned threadIndex = RenderManager::threadIndex();
    if (threadIndex >= d->contexts.size())
    {
      Torvik::Trace::error("BezierSplineRenderer::render # render thread %u has no context slot (%zu drivers)",
                           threadIndex, d->contexts.size());
      return;
    }
    std::unique_ptr<RendererContext>& slot = d->contexts[threadIndex];
    if (!slot)
      slot = std::make_unique<RendererContext>();
    RendererContext& context = *slot;

    const QByteArray& viewId = rc.viewWidgetPathId();
    auto viewIt =
      std::find_if(context.views.begin(), context.views.end(), [&](const auto& v) { return v.first == viewId; });
    if (viewIt == context.views.end())
    {
      context.views.emplace_back(viewId, RendererView());
      viewIt = context.views.end() - 1;
    }
    RendererView& view = viewIt->second;
    view.lastUsed = rc.frameTime();

    const SplineRenderSteps::LevelChoice choice =
      SplineRenderSteps::chooseLevel(rc.approximateScaling(), view.level, d->levels);
    // The empty rect leads to the full rebuild below, which replaces a draw list made for another
    // level.
    if (choice.resetRect)
      view.rect = Geomi::Rectf();
    const int level = choice.level;
    const float factor = SplineRenderSteps::levelFactor(d->levels, level);

    const Geomi::Rectf visible = SplineRenderSteps::visibleArea(rc.clipStack().boundingBox(), rc.transform3());
    const Geomi::Rectf cull = SplineRenderSteps::cullingRect(visible);

    // The store shrinks after 30 frames in a row below 5 % use.
    if (context.lastFrame != int64_t(rc.frameNumber()))
    {
      // drawnVertices still holds the total of the last frame drawn. At a capacity of 10000, a
      // frame with 499 vertices counts towards shrinking and one with 500 resets the counter.
      const size_t capacity = context.store.capacity();
      if (capacity > rendererInitialStore && double(context.drawnVertices) / double(capacity) < 0.05)
        ++context.shrinkCounter;
      else
        context.shrinkCounter = 0;
      context.lastFrame = int64_t(rc.frameNumber());
      context.drawnVertices = 0;
      if (context.shrinkCounter > 30)
      {
        context.shrinkCounter = 0;
        std::vector<Vertex>().swap(context.store);
        context.store.reserve(rendererInitialStore);
        // The records locate vertices in the discarded store, and the emptied rects make each view
        // rebuild its draw list.
        context.records.clear();
        for (auto& v : context.views)
          v.second.rect = Geomi::Rectf();
      }
    }

    const bool culling = !d->options.disableCulling;
    auto isVisible = [&](const RendererEntry& entry) {
      return !culling || SplineRenderSteps::isVisible(entry.stroke.bounds, cull);
    };

    // Taken before prepare() runs, these values show afterwards whether the store was reallocated
    // or only grew at its end.
    const Vertex* storeBefore = context.store.data();
    const size_t sizeBefore = context.store.size();
    const size_t capacityBefore = context.store.capacity();

    // While the area used at the last rebuild still contains what is visible, the draw list is
    // patched from the id sets. Otherwise it is rebuilt from the whole table.
    if (!view.rect.isEmpty() && view.rect.contains(visible))
    {
      if (!view.removed.empty() || !view.changed.empty())
      {
        for (size_t i = 0; i < view.drawList.size();)
        {
          const int64_t id = view.drawList[i].id;
          bool drop = view.removed.count(id) > 0;
          if (!drop && view.changed.count(id))
          {
            // Ids left in changed after this loop were not in the draw list, such as a stroke
            // culled by its old bounds; the loop further down adds it if it is visible now.
            view.changed.erase(id);
            RendererEntry* entry = d->find(id);
            if (entry && isVisible(*entry))
              view.drawList[i] = d->prepare(context, *entry, level, factor);
            else
              drop = true;
          }
          if (drop)
          {
            // The last record fills the gap, so i is not advanced and the broken depth order calls
            // for a sort.
            view.drawList[i] = view.drawList.back();
            view.drawList.pop_back();
            view.needsSort = true;
            continue;
          }
          ++i;
        }
        view.removed.clear();
      }
      for (const std::set<int64_t>* ids : {&view.added, &view.changed})
      {
        for (int64_t id : *ids)
        {
          RendererEntry* entry = d->find(id);
          if (entry && isVisible(*entry))
          {
            view.drawList.push_back(d->prepare(context, *entry, level, factor));
            view.needsSort = true;
          }
        }
      }
      view.added.clear();
      view.changed.clear();
    }
    else
    {
      view.rect = cull;
      view.level = level;
      view.drawList.clear();
      view.removed.clear();
      view.changed.clear();
      view.added.clear();
      view.needsSort = true;
      for (auto& entry : d->strokes)
        if (isVisible(*entry))
          view.drawList.push_back(d->prepare(context, *entry, level, factor));
    }
    if (view.needsSort)
    {
      // Lower depths come first. Equal depths keep their order in the list, which after a full
      // rebuild is the order of ids.
      std::stable_sort(view.drawList.begin(), view.drawList.end(),
                       [](const DrawRecord& a, const DrawRecord& b) { return a.depth < b.depth; });
      view.needsSort = false;
    }

    const bool moved = context.store.data() != storeBefore || context.store.capacity() != capacityBefore;
    // If the store stayed in place, only its new tail is marked: growing from 100 to 130 vertices
    // marks 30. After a reallocation, or on first use, the buffer gets the whole store.
    if (!moved && context.buffer.data())
    {
      if (context.store.size() > sizeBefore)
        context.buffer.invalidateRegion(sizeBefore * SplineRenderSteps::vertexBytes,
                                        (context.store.size() - sizeBefore) * SplineRenderSteps::vertexBytes);
    }
    else
      context.buffer.setData(context.store.data(), context.store.size() * SplineRenderSteps::vertexBytes,
                             Buffer::USAGE_DYNAMIC_DRAW, context.store.capacity() * SplineRenderSteps::vertexBytes);

    uint64_t total = 0;
    for (const DrawRecord& record : view.drawList)
      total += record.count;
    // Adds up over the views drawn in this frame, for the shrink check at the start of the next
    // one.
    context.drawnVertices += total;
    if (d->options.statistics)
    {
      d->options.statistics->vertices.fetch_add(uint32_t(total));
      d->options.statistics->strokesDrawn.fetch_add(uint32_t(view.drawList.size()));
      d->options.statistics->strokesHeld.fetch_add(uint32_t(d->strokes.size()));
    }
    // Nothing visible: no command.
    if (view.drawList.empty())
      return;
    const Program& program = rc.splineShader();
    // The strokes share one command, so a single translucent stroke in the table, even a culled
    // one, makes the whole batch translucent.
    const bool translucent = d->translucentCount > 0 || rc.opacity() < 0.9999f;
    const size_t blockBytes = rc.alignUniform(SplineRenderSteps::strokeBlockBytes);
    unsigned slotIndex = 0;
    auto [block, shared] = rc.sharedBuffer(blockBytes, 1, Buffer::BUFFER_UNIFORM, slotIndex);
    float depth = 0.0f;
    MultiDrawCommand& command = rc.createMultiDrawCommand(translucent, int(view.drawList.size()), context.vertexArray,
                                                          shared->buffer, depth, program, nullptr, nullptr);
    command.primitiveType = d->options.drawLines ? PRIMITIVE_LINE_STRIP : PRIMITIVE_TRIANGLE_STRIP;
    // With blocks of 256 bytes, slot 3 starts at byte 768 of the shared buffer.
    command.uniformOffsetBytes = uint32_t(size_t(slotIndex) * blockBytes);
    command.uniformSizeBytes = uint32_t(blockBytes);
    for (size_t i = 0; i < view.drawList.size(); ++i)
    {
      // The ranges keep the order of the sorted draw list.
      command.offsets[i] = int32_t(view.drawList[i].first);
      command.counts[i] = int32_t(view.drawList[i].count);
    }
    SplineRenderSteps::writeStrokeBlock(block, rc.viewTransform(), rc.transform(), rc.opacity(), depth);
  }

  size_t BezierSplineRenderer::viewCountForTesting() const
  {
    size_t count = 0;
    for (const auto& context : d->contexts)
      if (context)
        count += context->views.size();
    return count;
  }

  uint64_t BezierSplineRenderer::tessellationCountForTesting() const { return d->tessellations.load(); }

  // Sweeps this renderer alone and leaves its registration as it is, even if no view remains.
  void BezierSplineRenderer::sweepViewsForTesting(const Torvik::TimeStamp& now) { d->sweepViews(now); }
} // namespace Glimra
