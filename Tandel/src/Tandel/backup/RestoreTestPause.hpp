// Tandel/backup/RestoreTestPause.hpp - the points where the kill tests hold a
// restore.
//
// A restore passes named points (after staging, while psql is fed, after it
// was fed, inside each step of the switch, before the clean-up). When the
// environment variable ZORV_TEST_RESTORE_PAUSE_AT names the point, the
// process writes "restore paused at <point>" to standard error and waits
// there until it is killed, so that a test can kill it at exactly that
// point. Without the variable a point costs one environment look-up.
#pragma once

namespace Tandel
{
  void restoreTestPause(const char* point);
}
