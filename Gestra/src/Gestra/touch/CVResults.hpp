// Gestra/touch/CVResults.hpp - the markers of one kind of detection in a sample.
//
// A results object owns its markers and reads and writes them as one marker
// section of the sample stream. A sample keeps its results by type name,
// which is also the name under which CVFactory creates them.
#pragma once

#include <Gestra/touch/TrackedData.hpp>

#include <QtCore/QByteArray>

#include <cstddef>

namespace Torvik
{
  class BinaryData;
}

namespace Gestra
{
  struct MarkerData;

  class CVResults
  {
  public:
    explicit CVResults(const char* type);
    CVResults(const CVResults&) = default;
    CVResults& operator=(const CVResults&) = default;
    /// Frees the owned markers.
    virtual ~CVResults();

    /// Removes every marker.
    virtual void clearResults() = 0;
    /// Removes the marker with that id; true when one was removed.
    virtual bool removeMarker(ObjectId id) = 0;
    /// Appends copies of the markers of `other` (results of the same type)
    /// with `idOffset` added to their ids, this object their origin. The
    /// base does nothing.
    virtual void copyResults(CVResults* other, int idOffset);
    /// Writes the section payload. The base logs that it is unimplemented
    /// for the object's class and writes nothing.
    virtual void write(Torvik::BinaryData* out) const;
    /// Replaces the markers by those of a section payload; true on success.
    /// The base logs that it is unimplemented and returns false.
    virtual bool read(Torvik::BinaryData* in);
    /// True when `write` and `read` are implemented; samples leave other
    /// results out of their stream.
    virtual bool canReadAndWrite() const;
    /// The marker at `index`, in a stable order.
    virtual MarkerData* marker(int index) = 0;
    virtual size_t markerCount() const = 0;

    const QByteArray& type() const { return m_type; }

  private:
    QByteArray m_type;
  };
} // namespace Gestra
