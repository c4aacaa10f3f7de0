// ExportProgressTest.cpp - the export progress node: its states, their names
// on the status attribute, and the three questions asked of it.
#include <Tandel/client/archive/ExportProgress.hpp>

#include <Attrix/Attribute.hpp>

#include <gtest/gtest.h>

#include <vector>

using Tandel::ExportProgress;
using State = ExportProgress::State;

// Checks a fresh node first, then sets every listed state on a node of its own, so no case starts
// from what an earlier one left.
TEST(ExportProgress, StatesNamesAndQuestions)
{
  ExportProgress fresh;
  EXPECT_EQ(fresh.status(), State::WaitingForJson);
  EXPECT_FALSE(fresh.succeeded() || fresh.failed() || fresh.finished());
  EXPECT_EQ(fresh.progress(), 0.0f);

  struct Case
  {
    State state;
    const char* name;
    bool succeeded, failed, finished;
  };
  // In each row finished equals succeeded or failed; running out of space counts as a failure too,
  // under its own name.
  const std::vector<Case> cases = {
    {State::WaitingForJson, "waiting_for_json", false, false, false},
    {State::WaitingForAssets, "waiting_for_assets", false, false, false},
    {State::CopyingAssets, "copying_assets", false, false, false},
    {State::Success, "export_success", true, false, true},
    {State::Failed, "export_failed", false, true, true},
    {State::FailedNoSpace, "export_failed_no_space", false, true, true},
  };
  for (const auto& c : cases)
  {
    ExportProgress progress;
    int changes = 0;
    // Attached before setStatus, so the count covers that one call.
    progress.attribute("status")->addListener([&] { ++changes; });
    progress.setStatus(c.state, QStringLiteral("text of %1").arg(c.name));
    EXPECT_EQ(progress.status(), c.state) << c.name;
    EXPECT_EQ(progress.attribute("status")->asString(), QString::fromLatin1(c.name));
    EXPECT_EQ(progress.message(), QStringLiteral("text of %1").arg(c.name));
    EXPECT_EQ(progress.succeeded(), c.succeeded) << c.name;
    EXPECT_EQ(progress.failed(), c.failed) << c.name;
    EXPECT_EQ(progress.finished(), c.finished) << c.name;
    // A fresh node is already in WaitingForJson, so setting it again must not notify, though the
    // message checked above is still replaced; any other state notifies exactly once.
    EXPECT_EQ(changes, c.state == State::WaitingForJson ? 0 : 1) << c.name;
  }
}
