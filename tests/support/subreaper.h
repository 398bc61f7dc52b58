// This test process as the reaper of its orphaned descendants, so that the
// processes a launcher or a detaching server leaves behind come back to it
// and can be counted, ended and reaped here.
#pragma once

namespace quovel::test {

// Makes this process the reaper of its orphaned descendants.
void BecomeSubreaper();

// Stops and kills every process descended from this one, and reaps them.
void KillDescendants();

// Reaps the children of this process (orphans included) until none is
// left, and returns how many there were. Children still running after
// `graceSec` are killed (and counted).
int ReapChildren(double graceSec = 10);

}  // namespace quovel::test
