#!/usr/bin/env python3
"""CPython's side of bench_pickle.

  cpython_loads.py time DIR NAME...    prints "NAME nanoseconds" per pickle.loads
                                       of DIR/NAME.pickle (CPU time, best of 5 runs)
  cpython_loads.py repickle IN OUT     writes IN's object as CPython pickles it
                                       by default (protocol 4 or 5, with frames)
"""
import pickle
import sys
import time
import timeit


def time_loads(directory, names):
    for name in names:
        with open("%s/%s.pickle" % (directory, name), "rb") as f:
            data = f.read()
        # CPU time, as bench_pickle measures its side.
        timer = timeit.Timer("loads(data)", timer=time.thread_time,
                             globals={"loads": pickle.loads, "data": data})
        number, _ = timer.autorange()
        number = max(number, 1) * 2
        best = min(timer.repeat(repeat=5, number=number)) / number
        print("%s %.1f" % (name, best * 1e9))


def repickle(source, target):
    with open(source, "rb") as f:
        value = pickle.load(f)
    with open(target, "wb") as f:
        f.write(pickle.dumps(value))


if __name__ == "__main__":
    if sys.argv[1] == "time":
        time_loads(sys.argv[2], sys.argv[3:])
    elif sys.argv[1] == "repickle":
        repickle(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
