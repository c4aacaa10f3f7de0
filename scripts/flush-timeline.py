#!/usr/bin/env python3
"""Where a flush's time goes, from a recording of scripts/flush-timeline.sh.

Reads `perf script -F comm,tid,time,event,trace` output of raw syscall
enters and exits and of the scheduler's switches and wake-ups: first of the
flush-rate benchmark's client and the server while they trade one change a
flush, then of the benchmark alone while it measures the SQLite floor.

  flush-timeline.py <flush recording> [<floor recording>]

A flush is found from the store thread's fdatasync; its hops are, in order:
the client's last send before the main thread woke the store (the flush
request), the I/O thread's first read after it, the main thread's first
system call return after that (it runs), the main thread's wake-up of the
store's thread, the store's first return after it (it runs), the fdatasync's
enter and return, the store's next write (the eventfd that wakes the I/O
thread), the I/O thread's next read (of that eventfd), its next send (the
answer) and the client's next read of bytes. Flushes where a step is missing
or out of order are left out (their count is printed).
"""
import bisect
import collections
import re
import statistics
import sys

# x86-64 system call numbers.
READ, WRITE, PWRITE, FLOCK, FDATASYNC, SENDTO, RECVFROM, FUTEX, STATX = 0, 1, 18, 73, 75, 44, 45, 202, 332
NAMES = {0: "read", 1: "write", 3: "close", 7: "poll", 10: "munmap", 18: "pwrite64", 20: "writev", 21: "access",
         44: "sendto", 45: "recvfrom", 72: "fcntl", 73: "flock", 75: "fdatasync", 202: "futex", 232: "epoll_wait",
         233: "epoll_ctl", 332: "statx"}
LINE = re.compile(r"^\s*(\S.*?)\s+(\d+)\s+([\d.]+):\s+(\S+):\s*(.*)$")
ENTER = re.compile(r"NR (\d+)")
EXIT = re.compile(r"NR (\d+) = (-?\d+)")
WAKE = re.compile(r"comm=(.*?) pid=(\d+)")


def role(comm):
    """The thread's part in a flush, from its name."""
    if comm.startswith("TandelFlushRate"):
        return "client"
    if comm.startswith("TandelIO"):
        return "io"
    if comm.startswith("DocumentStorag"):
        return "store"
    if comm == "zorv-server":
        return "main"
    return None


def read_events(path):
    """Per thread: (time in us, kind, number or woken role, result) in order."""
    events = collections.defaultdict(list)
    roles = {}
    for line in open(path, errors="replace"):
        match = LINE.match(line)
        if not match:
            continue
        comm, tid, when, event, rest = match.groups()
        tid, when = int(tid), float(when) * 1e6
        roles.setdefault(tid, role(comm) or comm)
        if event.endswith("sys_enter"):
            number = ENTER.match(rest)
            if number:
                events[tid].append((when, "enter", int(number.group(1)), None))
        elif event.endswith("sys_exit"):
            number = EXIT.match(rest)
            if number:
                events[tid].append((when, "exit", int(number.group(1)), int(number.group(2))))
        elif event.endswith("sched_switch"):
            if "prev_pid=%d " % tid in rest and ("prev_state=S" in rest or "prev_state=D" in rest):
                events[tid].append((when, "sleep", 0, None))
        elif event.endswith("sched_wakeup"):
            woken = WAKE.search(rest)
            if woken:
                events[tid].append((when, "wake", role(woken.group(1)) or woken.group(1), None))
    for own in events.values():
        own.sort(key=lambda e: e[0])
    return events, roles


class Thread:
    """The events of one thread, searchable by time."""

    def __init__(self, events):
        self.events = events
        self.times = [e[0] for e in events]

    def first(self, after, test, before=float("inf")):
        """The time of the first event after `after` (and before `before`) that passes `test`."""
        for i in range(bisect.bisect_right(self.times, after), len(self.events)):
            event = self.events[i]
            if event[0] >= before:
                return None
            if test(event):
                return event[0]
        return None

    def last(self, before, test, after=float("-inf")):
        for i in range(bisect.bisect_left(self.times, before) - 1, -1, -1):
            event = self.events[i]
            if event[0] <= after:
                return None
            if test(event):
                return event[0]
        return None


def pick(events, roles, part):
    tids = [tid for tid, r in roles.items() if r == part]
    if not tids:
        return None
    # The busiest thread of that part (the benchmark client's main thread,
    # the connection's I/O thread).
    return max(tids, key=lambda tid: len(events[tid]))


def syscall_exit(number, positive=False):
    return lambda e: e[1] == "exit" and e[2] == number and (not positive or (e[3] or 0) > 0)


def syscall_enter(number):
    return lambda e: e[1] == "enter" and e[2] == number


def row(label, values):
    values = sorted(values)
    if not values:
        return "  %-44s %8s" % (label, "-")
    return "  %-44s %8.1f %8.1f %8.1f" % (label, statistics.median(values), statistics.mean(values),
                                          values[int(len(values) * 0.9)])


def per_thread(events, roles, flushes):
    print("per flush, by thread: system calls (and sleeps)")
    for tid in sorted(events, key=lambda t: str(roles[t])):
        counts = collections.Counter(e[2] for e in events[tid] if e[1] == "enter")
        sleeps = sum(1 for e in events[tid] if e[1] == "sleep")
        if not counts and not sleeps:
            continue
        calls = ", ".join("%s %.2f" % (NAMES.get(n, str(n)), c / flushes) for n, c in counts.most_common(12))
        print("  %-16s sleeps %.2f: %s" % (roles[tid], sleeps / flushes, calls))


def flush_timeline(path):
    events, roles = read_events(path)
    parts = {part: pick(events, roles, part) for part in ("client", "io", "main", "store")}
    missing = [part for part, tid in parts.items() if tid is None]
    if missing:
        sys.exit("no %s thread in %s" % (", ".join(missing), path))
    client, io, main, store = (Thread(events[parts[p]]) for p in ("client", "io", "main", "store"))
    steps = ["client sends the flush", "I/O thread reads it", "main thread runs", "main wakes the store",
             "store runs", "fdatasync entered", "fdatasync returns", "store wakes the I/O thread",
             "I/O thread reads the wake-up", "I/O thread sends the answer", "client reads the answer"]
    flushes, found = [], 0
    previous_sync = float("-inf")
    for when, kind, number, _ in store.events:
        if kind != "exit" or number != FDATASYNC:
            continue
        found += 1
        entered = store.last(when, syscall_enter(FDATASYNC))
        # The store's wait for work returns (its futex) after the last sync.
        store_runs = store.first(previous_sync, syscall_exit(FUTEX), entered) if entered is not None else None
        previous_sync = when
        if store_runs is None:
            continue
        # A thread woken while it is still on its way to sleep gets no
        # wake-up event: the main thread's futex call stands for it then.
        woken = main.last(store_runs, lambda e: e[1] == "wake" and e[2] == "store", store_runs - 100)
        if woken is None:
            woken = main.last(store_runs, syscall_enter(FUTEX), store_runs - 100)
        if woken is None:
            continue
        sent = client.last(woken, syscall_exit(SENDTO, True))
        if sent is None:
            continue
        read = io.first(sent, syscall_exit(RECVFROM, True), woken)
        runs = main.first(read, lambda e: e[1] == "exit", woken) if read is not None else None
        eventfd = store.first(when, syscall_enter(WRITE))
        woken_io = io.first(eventfd, syscall_exit(READ)) if eventfd is not None else None
        answer = io.first(woken_io, syscall_exit(SENDTO, True)) if woken_io is not None else None
        answered = client.first(answer, syscall_exit(RECVFROM, True)) if answer is not None else None
        stamps = [sent, read, runs, woken, store_runs, entered, when, eventfd, woken_io, answer, answered]
        if any(s is None for s in stamps) or any(a > b for a, b in zip(stamps, stamps[1:])):
            continue
        flushes.append(stamps)
    print("flushes: %d syncs of the store, %d with every step in order" % (found, len(flushes)))
    if not flushes:
        return
    print("  %-44s %8s %8s %8s" % ("hop (us)", "median", "mean", "p90"))
    for i in range(1, len(steps)):
        print(row("%s -> %s" % (steps[i - 1], steps[i]), [f[i] - f[i - 1] for f in flushes]))
    print(row("the whole flush, client send -> client read", [f[-1] - f[0] for f in flushes]))
    per_thread(events, roles, found)


def floor_timeline(path):
    events, roles = read_events(path)
    if not events:
        print("floor: nothing recorded")
        return
    tid = max(events, key=lambda t: sum(1 for e in events[t] if e[1] == "enter" and e[2] == FDATASYNC))
    own = events[tid]
    syncs = [i for i, e in enumerate(own) if e[1] == "exit" and e[2] == FDATASYNC]
    if len(syncs) < 2:
        print("floor: no commits recorded")
        return
    durations = collections.defaultdict(list)
    open_calls = {}
    for when, kind, number, _ in own:
        if kind == "enter":
            open_calls[number] = when
        elif kind == "exit" and number in open_calls:
            durations[number].append(when - open_calls.pop(number))
    commits = [own[b][0] - own[a][0] for a, b in zip(syncs, syncs[1:])]
    print("floor: %d commits, one every %.1f us (median)" % (len(syncs), statistics.median(commits)))
    for number in (PWRITE, 72, FDATASYNC):
        if durations[number]:
            print("  %-10s %.2f a commit, median %.1f us" % (NAMES[number], len(durations[number]) / len(syncs),
                                                         statistics.median(durations[number])))
    gaps = [own[b][0] - own[a][0] for a, b in zip(syncs, syncs[1:])]
    sync_times = [d for d in durations[FDATASYNC]]
    if sync_times:
        print("  outside the fdatasync: %.1f us a commit (median)" % (statistics.median(gaps) - statistics.median(sync_times)))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    flush_timeline(sys.argv[1])
    if len(sys.argv) > 2:
        floor_timeline(sys.argv[2])


if __name__ == "__main__":
    main()
