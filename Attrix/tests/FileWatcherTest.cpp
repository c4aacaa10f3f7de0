// The file watcher node on a temporary folder: bookkeeping of watched paths,
// and created, changed and removed events with their one-second hold-back.

#include <Attrix/FileWatcher.hpp>

#include "TestApp.hpp"

#include <Torvik/formats/BinaryData.hpp>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using Attrix::FileWatcher;

namespace
{
  struct Seen
  {
    QByteArray event;
    QString path;
    qint64 atMs;
  };

  class FileWatcherTest : public testing::Test
  {
  protected:
    void SetUp() override
    {
      // The watcher's notifier needs the application's event dispatcher, so
      // it is made only once the application exists.
      AttrixTest::app();
      watcher_ = std::make_unique<FileWatcher>();
      ASSERT_TRUE(dir_.isValid());
      clock_.start();
      for (const char* name : {"file-created", "file-changed", "file-removed"})
      {
        const QByteArray event(name);
        watcher_->eventAddListenerBd(event, [this, event](Torvik::BinaryData& bd) {
          QString path;
          bd.readString(path);
          seen_.push_back({event, path, clock_.elapsed()});
        });
      }
    }

    QString path(const char* name) const { return QDir(dir_.path()).absoluteFilePath(QString::fromLatin1(name)); }
    static void write(const QString& p, const QByteArray& text)
    {
      QFile f(p);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Append));
      f.write(text);
    }
    bool waitFor(std::size_t count)
    {
      return AttrixTest::processEventsUntil([&] { return seen_.size() >= count; });
    }
    /// Lets the event loop run past every hold-back, so stray events show.
    void settle()
    {
      AttrixTest::processEventsUntil([] { return false; }, 2500);
    }

    QTemporaryDir dir_;
    QElapsedTimer clock_;
    std::unique_ptr<FileWatcher> watcher_;
    std::vector<Seen> seen_;
  };
}

TEST_F(FileWatcherTest, Bookkeeping)
{
  const QString a = path("a.txt");
  const QString b = path("b.txt");
  write(a, "a");
  write(b, "b");
  const QString folder = QDir(dir_.path()).absolutePath();

  watcher_->addPath(a);
  watcher_->addPath(a);
  EXPECT_EQ(watcher_->files(), QStringList{a});
  EXPECT_EQ(watcher_->allWatchedDirectories(), QStringList{folder});
  watcher_->removePath(a);
  EXPECT_TRUE(watcher_->files().isEmpty());
  EXPECT_TRUE(watcher_->allWatchedFiles().isEmpty());
  EXPECT_TRUE(watcher_->allWatchedDirectories().isEmpty());

  watcher_->addPaths({a, b});
  watcher_->removePath(a);
  EXPECT_EQ(watcher_->allWatchedDirectories(), QStringList{folder});
  EXPECT_EQ(watcher_->allWatchedFiles(), QStringList{b});
  watcher_->removePath(b);
  EXPECT_TRUE(watcher_->allWatchedDirectories().isEmpty());

  watcher_->addPaths({a, folder});
  EXPECT_EQ(watcher_->directories(), QStringList{folder});
  watcher_->clear();
  for (const QStringList& l :
       {watcher_->files(), watcher_->directories(), watcher_->allWatchedFiles(), watcher_->allWatchedDirectories()})
    EXPECT_TRUE(l.isEmpty());
  watcher_->addPath(a);
  EXPECT_EQ(watcher_->files(), QStringList{a});
}

// In a watched folder, a new file is reported at once and a deleted one about
// a second later.
TEST_F(FileWatcherTest, DirectoryCreatedAndRemoved)
{
  watcher_->addPath(dir_.path());
  const QString f = path("new.txt");
  write(f, "x");
  ASSERT_TRUE(waitFor(1));
  EXPECT_EQ(seen_[0].event, QByteArray("file-created"));
  EXPECT_EQ(seen_[0].path, f);

  const qint64 removedAt = clock_.elapsed();
  ASSERT_TRUE(QFile::remove(f));
  ASSERT_TRUE(waitFor(2));
  EXPECT_EQ(seen_[1].event, QByteArray("file-removed"));
  EXPECT_EQ(seen_[1].path, f);
  EXPECT_GE(seen_[1].atMs - removedAt, 900);
}

// A file added before it exists: its creation is reported; two quick writes
// give one change a second after the second write; deleting and re-creating
// it at once gives one change and neither removal nor creation.
TEST_F(FileWatcherTest, WatchedFileChangesAreDebounced)
{
  const QString f = path("later.txt");
  watcher_->addPath(f);
  write(f, "1");
  ASSERT_TRUE(waitFor(1));
  EXPECT_EQ(seen_[0].event, QByteArray("file-created"));
  settle();
  seen_.clear();

  write(f, "2");
  write(f, "3");
  const qint64 lastWrite = clock_.elapsed();
  ASSERT_TRUE(waitFor(1));
  settle();
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].event, QByteArray("file-changed"));
  EXPECT_EQ(seen_[0].path, f);
  EXPECT_GE(seen_[0].atMs - lastWrite, 900);
  seen_.clear();

  ASSERT_TRUE(QFile::remove(f));
  write(f, "again");
  ASSERT_TRUE(waitFor(1));
  settle();
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].event, QByteArray("file-changed"));
  // Still watched after the re-creation.
  EXPECT_TRUE(watcher_->allWatchedFiles().contains(f));
}

// A listener that destroys the watcher while it sends its events.
TEST_F(FileWatcherTest, ListenerDestroysWatcher)
{
  watcher_->addPath(dir_.path());
  watcher_->eventAddListener("file-created", [this] { watcher_.reset(); });
  write(path("one.txt"), "1");
  write(path("two.txt"), "2");
  ASSERT_TRUE(AttrixTest::processEventsUntil([&] { return !watcher_; }));
  settle();
  EXPECT_LE(seen_.size(), 2u);
}
