// Gestra/SampleEncoding.cpp - samples as tagged binary streams, clones and
// the text dump.
//
// The reader follows one ok flag: every value read sets it, and each test
// looks at the flag as the latest read left it. Counts from the stream are
// capped before any list is resized, so a hostile stream fails a read but
// never makes a large allocation.
#include <Gestra/touch/SampleData.hpp>

#include <Gestra/touch/CVFactory.hpp>
#include <Gestra/touch/CVResults.hpp>
#include <Gestra/touch/CVTracePrivate.hpp>
#include <Gestra/touch/MarkerData.hpp>
#include <Gestra/touch/PenMarkerResults.hpp>
#include <Gestra/touch/Sample.hpp>
#include <Gestra/touch/SquareMarkerResults.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/log/Trace.hpp>

#include <algorithm>
#include <climits>

namespace Gestra
{
  namespace
  {
    // Written first and compared first by the reader, which gives up on a mismatch before it
    // touches the sample.
    constexpr int32_t sampleMagic = static_cast<int32_t>(0x87654321u);
    /// The most fingers, hands, pens and marker sections a stream may hold.
    constexpr int32_t maxStreamCount = 5000;
    // Writer and reader both test these two bits to decide whether the optional pen fields are in
    // the stream, so they have to agree on them.
    constexpr unsigned penFlagPressure = Torvik::PenEvent::FLAG_PRESSURE_VALID;
    constexpr unsigned penFlagRawLocation = Torvik::PenEvent::FLAG_RAW_LOCATION;

    /// Ids are written as int64 and read back truncated to 32 bits.
    ObjectId readId(Torvik::BinaryData* in, bool& ok) { return static_cast<ObjectId>(in->readInt64(&ok)); }

    /// The first location of a record just read: that of the record with the
    /// same id in `previous` when there is one, else its own location.
    template <typename Record, typename Find>
    void encodingInitLocation(Record& record, bool read, Find findPrevious)
    {
      // The search runs only when the caller's condition holds. Callers put their test of
      // `previous` into it, because the search function dereferences that pointer. The record's id
      // and location must have been read before.
      const auto* before = read ? findPrevious(record.id) : nullptr;
      record.initLocation = before ? before->initLocation : record.location;
    }

    bool isSquareResults(const std::shared_ptr<CVResults>& results)
    {
      // The name alone does not prove the class, so the type is checked here; the static_cast in
      // the sample writer relies on this answer.
      return results && results->canReadAndWrite() && dynamic_cast<const SquareMarkerResults*>(results.get());
    }
  } // namespace

  void FingerData::write(Torvik::BinaryData* out, int position) const
  {
    // The fields have no tags, so their order here must match the reader exactly. The leading 1 is
    // the record version. Velocity is not written, which is why a clone copies it separately.
    out->writeInt32(1);
    out->writeInt32(sampleCount);
    out->writeInt64(id);
    out->writeInt64(handId);
    out->writeInt32(position);
    out->writeFloat32(trackingQuality);
    out->writeVector2Float32(initLocation);
    out->writeVector2Float32(location);
    out->writeVector2Float32(rawLocation);
    out->writeVector2Float32(motion);
    out->writeVector2Float32(tipDirection);
  }

  bool FingerData::load(Torvik::BinaryData* in)
  {
    bool ok = true;
    in->readInt32(&ok);
    sampleCount = in->readInt32(&ok);
    id = readId(in, ok);
    handId = readId(in, ok);
    // The stored position is read only to move past it: a finger's position is its place in the
    // list being filled.
    in->readInt32(&ok);
    trackingQuality = in->readFloat32(&ok);
    initLocation = in->readVector2Float32(&ok);
    location = in->readVector2Float32(&ok);
    rawLocation = in->readVector2Float32(&ok);
    motion = in->readVector2Float32(&ok);
    tipDirection = in->readVector2Float32(&ok);
    return ok;
  }

  void HandData::write(Torvik::BinaryData* out) const
  {
    // The first location is not part of the record; the sample reader takes it from an earlier
    // sample or from the location.
    out->writeInt32(1);
    out->writeInt32(sampleCount);
    out->writeInt64(id);
    out->writeVector2Float32(location);
    // The clamp keeps the loop inside the index array, and the number written equals the number of
    // indices that follow.
    const int count = std::clamp(fingerCount, 0, maxFingers);
    out->writeInt32(count);
    for (int i = 0; i < count; ++i)
      out->writeInt32(fingerIndices[i]);
  }

  bool HandData::load(Torvik::BinaryData* in)
  {
    bool ok = true;
    in->readInt32(&ok);
    sampleCount = in->readInt32(&ok);
    id = readId(in, ok);
    location = in->readVector2Float32(&ok);
    const int32_t count = in->readInt32(&ok);
    // The count is checked before it is stored, so a rejected one never reaches `fingerCount` or
    // the loops that index the array with it. Whether the positions name real fingers is checked
    // by the sample reader, which knows the finger total.
    if (!ok || count < 0 || count > maxFingers)
      return false;
    fingerCount = count;
    for (int i = 0; i < count && ok; ++i)
      fingerIndices[i] = in->readInt32(&ok);
    // A sample may be read into again, so slots left from a longer hand are reset. With a count of
    // 2, every slot from 2 on becomes -1.
    for (int i = count; i < maxFingers; ++i)
      fingerIndices[i] = -1;
    return ok;
  }

  void PenData::write(Torvik::BinaryData* out, int version) const
  {
    const bool withFlags = version >= 3;
    // This is the record's own version, not the stream's: stream versions below 3 give 1, and all
    // from 3 on give 3.
    out->writeInt32(withFlags ? 3 : 1);
    out->writeInt32(sampleCount);
    out->writeInt64(id);
    out->writeVector2Float32(location);
    if (!withFlags)
      return;
    // The flags go before the optional fields, since they tell the reader which of them follow:
    // first the raw location, then the pressure.
    out->writeInt32(static_cast<int32_t>(flags.value()));
    if (flags.value() & penFlagRawLocation)
      out->writeVector2Float32(rawLocation);
    if (flags.value() & penFlagPressure)
      out->writeFloat32(pressure);
  }

  bool PenData::load(Torvik::BinaryData* in)
  {
    bool ok = true;
    const int32_t recordVersion = in->readInt32(&ok);
    sampleCount = in->readInt32(&ok);
    id = readId(in, ok);
    location = in->readVector2Float32(&ok);
    // The optional values are reset first, so a reused record keeps no old pressure or raw
    // location when the stream carries none.
    flags.clear();
    rawLocation = Geomi::Vector2T<float>(0.0f, 0.0f);
    pressure = 0.0f;
    if (recordVersion < 3)
      return ok;
    flags = Torvik::FlagsT<Torvik::PenEvent::Flag, unsigned>(static_cast<unsigned>(in->readInt32(&ok)));
    // The flags must have been read properly before their bits decide how much more to take from
    // the stream.
    if (!ok)
      return false;
    if (flags.value() & penFlagRawLocation)
      rawLocation = in->readVector2Float32(&ok);
    if (flags.value() & penFlagPressure)
      pressure = in->readFloat32(&ok);
    return ok;
  }

  // The layout is header, fingers, hands, pens (from version 2 on), the section count, then one
  // named section per marker type. Fingers precede hands so that the reader knows the finger total
  // when it checks the hands' finger positions.
  void SampleData::write(Torvik::BinaryData* out, int version) const
  {
    out->writeInt32(sampleMagic);
    out->writeInt32(version < 2 ? 1 : 2);
    out->writeInt64(index);
    out->writeInt32(static_cast<int32_t>(fingers.size()));
    for (size_t i = 0; i < fingers.size(); ++i)
      fingers[i].write(out, static_cast<int>(i));
    out->writeInt32(static_cast<int32_t>(hands.size()));
    for (const HandData& hand : hands)
      hand.write(out);
    if (version >= 2)
    {
      // The count is written even when there are no pens, because the reader expects it whenever
      // the header version is 2.
      out->writeInt32(static_cast<int32_t>(pens.size()));
      for (const PenData& pen : pens)
        pen.write(out, version);
    }

    // Both tests are for an exact version, so a negative one matches neither and the pens are left
    // out.
    const bool pensAsSquares = version == 0 && !pens.empty();
    const bool pensAsPenMarkers = version == 1 && !pens.empty();
    // Used by the counting loop and the writing loop alike; if they differed, the section count
    // would not match the sections. Stored pen marker results are left out because the pens come
    // from `pens`, and at version 1 the name would otherwise appear twice.
    const auto isWritten = [](const QByteArray& name, const std::shared_ptr<CVResults>& results) {
      return results && name != PenMarkerResults::typeName && results->canReadAndWrite();
    };
    int sections = 0;
    bool squaresWritten = false;
    for (const auto& [name, results] : cvResults)
      if (isWritten(name, results))
      {
        ++sections;
        squaresWritten = squaresWritten || (name == SquareMarkerResults::typeName && isSquareResults(results));
      }
    // Pens join an existing square section when there is one, and need a section of their own
    // otherwise. At version 0 with 2 pens and no stored results, `sections` is 0 and the count
    // written is 1.
    const bool extraSquares = pensAsSquares && !squaresWritten;
    out->writeInt32(sections + (extraSquares ? 1 : 0) + (pensAsPenMarkers ? 1 : 0));

    for (const auto& [name, results] : cvResults)
    {
      if (!isWritten(name, results))
        continue;
      out->writeString(name);
      if (pensAsSquares && name == SquareMarkerResults::typeName && isSquareResults(results))
        static_cast<const SquareMarkerResults&>(*results).writeWithPens(out, pens);
      else
        results->write(out);
    }
    if (extraSquares)
    {
      out->writeString(SquareMarkerResults::typeName);
      // A temporary without markers of its own, so this section holds just the pens.
      SquareMarkerResults().writeWithPens(out, pens);
    }
    if (pensAsPenMarkers)
    {
      out->writeString(PenMarkerResults::typeName);
      // The pens are converted into a temporary results object, which leaves the sample unchanged
      // and lets the usual section writer do the work.
      PenMarkerResults penMarkers;
      for (const PenData& pen : pens)
        penMarkers.markers().push_back(
          std::make_unique<PenMarkerResults::PenMarker>(PenMarkerResults::penToPenMarker(Pen(&pen))));
      penMarkers.write(out);
    }
  }

  // The lists are overwritten while reading, so `previous` has to be a different sample. Records
  // are resized and refilled in place, and results objects already in the map are reused.
  bool SampleData::load(Torvik::BinaryData* in, const SampleData* previous)
  {
    bool ok = true;
    // The left operand is evaluated first, so `ok` already describes this read when it is tested.
    if (in->readInt32(&ok) != sampleMagic || !ok)
      return false;
    const int32_t headerVersion = in->readInt32(&ok);
    // Only the low 32 bits are kept, with their sign: 2^32 + 5 becomes 5, and -1 stays -1.
    index = static_cast<int32_t>(static_cast<uint32_t>(in->readInt64(&ok)));
    const int32_t fingerTotal = in->readInt32(&ok);
    if (!ok || fingerTotal < 0 || fingerTotal > maxStreamCount)
    {
      Torvik::Trace::error("Failed to read Sample header from BinaryData");
      return false;
    }
    fingers.resize(static_cast<size_t>(fingerTotal));
    for (FingerData& finger : fingers)
      if (!(ok = finger.load(in)))
        break;
    if (!ok)
    {
      Torvik::Trace::error("Failed to read fingers from BinaryData");
      return false;
    }

    const int32_t handTotal = in->readInt32(&ok);
    if (!ok || handTotal < 0 || handTotal > maxStreamCount)
    {
      Torvik::Trace::error("Failed to read hand number");
      return false;
    }
    hands.resize(static_cast<size_t>(handTotal));
    bool handsRead = true;
    for (HandData& hand : hands)
    {
      hand.owner = this;
      // After a failed hand the loop goes on without reading, just to set the owner of the
      // remaining ones, so even a rejected sample has no hand with a wrong owner.
      if (!handsRead)
        continue;
      ok = hand.load(in);
      // With 3 fingers, positions 0 to 2 pass and 3 fails the whole read. Later code can then
      // index `fingers` with these positions.
      for (int i = 0; ok && i < hand.fingerCount; ++i)
        ok = hand.fingerIndices[i] >= 0 && hand.fingerIndices[i] < fingerTotal;
      handsRead = ok;
      encodingInitLocation(hand, ok && previous, [&](ObjectId id) { return previous->findHand(id); });
    }
    if (!handsRead)
    {
      Torvik::Trace::error("Failed to read hands from BinaryData");
      return false;
    }

    // Header version 1 has no pen count, and reading one would consume the section count instead.
    // Clearing drops pens from an earlier read.
    if (headerVersion < 2)
      pens.clear();
    else
    {
      // Pens are capped like the other lists: a stream saying 2^31 - 1 pens
      // would otherwise make the list that large before anything is read.
      const int32_t penTotal = in->readInt32(&ok);
      if (!ok || penTotal < 0 || penTotal > maxStreamCount)
      {
        Torvik::Trace::error("Failed to read pen count from BinaryData");
        return false;
      }
      pens.resize(static_cast<size_t>(penTotal));
      for (PenData& pen : pens)
      {
        if (!(ok = pen.load(in)))
          break;
        // Runs after the pen is read, since the search needs its id. Fingers need no such call
        // because their record carries the first location.
        encodingInitLocation(pen, previous != nullptr, [&](ObjectId id) { return previous->findPen(id); });
      }
      if (!ok)
      {
        Torvik::Trace::error("Failed to read pens from BinaryData");
        return false;
      }
    }

    const int32_t sections = in->readInt32(&ok);
    if (!ok || sections > maxStreamCount)
    {
      Torvik::Trace::error("Failed to read marker holder number");
      return false;
    }
    const bool debug = CVTracePrivate::debugEnabled();
    if (debug)
      Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "Reading %d fingers, %d marker types from data buffer (%d)",
                           fingerTotal, sections, ok ? 1 : 0);

    // The pointers are dropped before the results are cleared, as they refer to markers held
    // there. Types absent from this stream keep their map entry but end up without markers.
    markers.clear();
    for (const auto& [name, results] : cvResults)
      if (results)
        results->clearResults();
    for (int32_t section = 0; section < sections; ++section)
    {
      // Catches a failure left by the section before; the flag of the last section is returned
      // after the loop instead.
      if (!ok)
        return false;
      QByteArray name;
      ok = in->readString(name);
      if (debug)
        Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "Markers to read are \"%s\"", name.constData());
      if (name.isEmpty())
      {
        Torvik::Trace::error("Could not read marker type information");
        return false;
      }
      std::shared_ptr<CVResults> results = findCVResults(name);
      if (!results)
      {
        results.reset(CVFactory<CVResults>::instance().create(name));
        // Only a created object is stored, so an unknown name leaves no empty entry in the map.
        if (results)
          cvResults[name] = results;
      }
      if (!results)
      {
        Torvik::Trace::error("Unknown marker type \"%s\"", name.constData());
        // The stream gives no section length, so an unknown section cannot be skipped. The next
        // pass returns at its first test, or the loop ends and the false flag is returned.
        ok = false;
        continue;
      }
      ok = results->read(in);
      if (debug)
        Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "Read %d markers %s from the network stream %d",
                             static_cast<int>(results->markerCount()), name.constData(), ok ? 1 : 0);
      const size_t count = results->markerCount();
      for (size_t i = 0; i < count; ++i)
      {
        MarkerData* marker = results->marker(static_cast<int>(i));
        // The search goes through the flat list of `previous`, so that list must be filled for
        // first locations to carry over.
        encodingInitLocation(*marker, ok && previous, [&](ObjectId id) { return previous->findMarker(id); });
        markers.push_back(marker);
      }
    }
    return ok;
  }

  bool SampleData::clone(const Sample& source)
  {
    const SampleData* from = source.data();
    if (!from)
      return false;
    Torvik::BinaryData buffer;
    // The largest version selects the fullest format: pens as records with their flags and
    // optional fields.
    from->write(&buffer, INT_MAX);
    buffer.rewind();
    // Passing the source as the previous sample restores the first locations of hands, pens and
    // markers, which the stream lacks.
    if (!load(&buffer, from))
      return false;
    dt = from->dt;
    // The stream keeps the order, so equal positions mean the same finger. Motion and quality were
    // in the finger record; only velocity is missing.
    for (size_t i = 0; i < fingers.size() && i < from->fingers.size(); ++i)
      fingers[i].velocity = from->fingers[i].velocity;
    const auto copyUnencoded = [](TrackedData& to, const TrackedData& of) {
      to.motion = of.motion;
      to.velocity = of.velocity;
      to.trackingQuality = of.trackingQuality;
    };
    for (size_t i = 0; i < hands.size() && i < from->hands.size(); ++i)
      copyUnencoded(hands[i], from->hands[i]);
    for (size_t i = 0; i < pens.size() && i < from->pens.size(); ++i)
      copyUnencoded(pens[i], from->pens[i]);
    for (size_t i = 0; i < markers.size() && i < from->markers.size(); ++i)
      copyUnencoded(*markers[i], *from->markers[i]);
    return true;
  }

  void Sample::write(Torvik::BinaryData* out, int version) const { m_data->write(out, version); }

  bool Sample::clone(const Sample& source)
  {
    // The copy is built apart from the handle, so a failed read frees it through the unique_ptr.
    // It also lets a handle clone itself, since the old data is still there while it is read.
    auto copy = std::make_unique<SampleData>();
    if (!copy->clone(source))
      return false;
    m_data = copy.release();
    return true;
  }

  void Finger::write(FILE* out) const
  {
    std::fprintf(out, "FINGER %ld sampleCount = %d loc = [%.2f %.2f] q = %.2f\n", static_cast<long>(id()),
                 sampleCount(), static_cast<double>(location().x), static_cast<double>(location().y),
                 static_cast<double>(trackingQuality()));
  }

  void Hand::write(FILE* out) const
  {
    std::fprintf(out, "HAND %ld sampleCount = %d, %d fingers\n", static_cast<long>(id()), sampleCount(), fingerCount());
    for (int i = 0; i < fingerCount(); ++i)
    {
      // The caller has already indented the hand by one space, so its fingers appear one level
      // deeper.
      std::fputs("  ", out);
      finger(i).write(out);
    }
  }

  void Sample::write(FILE* out) const
  {
    if (!m_data)
    {
      std::fputs("SAMPLE is NULL\n", out);
      return;
    }
    std::fprintf(out, "SAMPLE, %d fingers, %d hands, %d markers, %d pens\n", fingerCount(), handCount(), markerCount(),
                 penCount());
    for (int i = 0; i < handCount(); ++i)
    {
      std::fputs(" ", out);
      hand(i).write(out);
    }
    for (int i = 0; i < fingerCount(); ++i)
    {
      const Finger free = finger(i);
      // A finger whose hand id names a hand of this sample counts as shown with that hand above.
      // The rest, including those with an id that matches no hand, are listed here.
      if (m_data->findHand(free.handId()))
        continue;
      std::fputs(" ", out);
      free.write(out);
    }
    for (int i = 0; i < markerCount(); ++i)
    {
      const Marker shown = marker(i);
      // The code is cut to its low 32 bits to fit %d, so a larger code is shown shortened.
      std::fprintf(out, " MARKER %ld, code = %d sampleCount = %d [%.2f %.2f] type = %s\n",
                   static_cast<long>(shown.id()), static_cast<int>(static_cast<uint32_t>(shown.code())),
                   shown.sampleCount(), static_cast<double>(shown.location().x),
                   static_cast<double>(shown.location().y), shown.type().constData());
    }
    for (int i = 0; i < penCount(); ++i)
    {
      const Pen shown = pen(i);
      std::fprintf(out, " PEN %ld, sampleCount = %d [%.2f %.2f]\n", static_cast<long>(shown.id()), shown.sampleCount(),
                   static_cast<double>(shown.location().x), static_cast<double>(shown.location().y));
    }
  }
} // namespace Gestra
