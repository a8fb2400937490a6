#!/usr/bin/python3
"""The Python module against the C++ paths and the usual Python ways of recording raw frames.

    bench/python_compare.py BUILD_DIR [ROUNDS] [RUN_MIB] [DISK_DIR]

Prints Markdown tables (medians of ROUNDS rounds, the sides alternating, the order reversed every other
round), each recording of RUN_MIB MiB of 1 MiB frames of random bytes to a fresh file on the disk,
timed to durable data (every side's file is fsynced before the clock stops):
  1. one recording: frames from frame_buffer() through the module against the C++ perf path
     (aviwriter_bench run --mode writer, the same objects the shared library exports);
  2. eight at once: 8 Python threads of one process against 8 aviwrite processes (mux --raw of a source
     in memory) and 8 C++ perf-path processes, aggregate throughput;
  3. grey frames (Y800) through the module against cv2.VideoWriter (fourcc "Y800", raw) and an ffmpeg
     pipe (-f rawvideo -i - -c copy), where installed: wall, CPU, page cache left behind.
Each side runs in a process of its own (`python_compare.py side ...`), so that its CPU is its own.
"""

import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import threading
import time

FRAME = 1 << 20
WIDTH, HEIGHT = 512, 1024  # YUY2, as the C++ driver lays out 1 MiB frames
GREY = (1024, 1024)        # Y800, 1 MiB
RING = 4                   # frames of random bytes, written in turn


def random_ring(nbytes):
    """RING frames of random bytes, made before the clock starts."""
    import numpy as np
    rng = np.random.default_rng(1)
    return [rng.integers(0, 256, nbytes, dtype=np.uint8) for _ in range(RING)]


def fsync_path(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def record_module(path, frames, sources, fourcc="YUY2", size=(WIDTH, HEIGHT)):
    import aviwriter
    with aviwriter.Writer(path, width=size[0], height=size[1], fourcc=fourcc, rate=25) as writer:
        buffers = [writer.frame_buffer() for _ in range(RING)]
        for buffer, source in zip(buffers, sources):
            buffer.reshape(-1)[:] = source
        for i in range(frames):
            writer.write_video(buffers[i % RING])
    fsync_path(path)
    assert writer.copies == 0


def side(argv):
    """One side's recordings, in this process: prints {"wall", "cpu", "rss_mib"}."""
    kind, directory, frames = argv[0], argv[1], int(argv[2])
    count = int(argv[3]) if len(argv) > 3 else 1
    paths = [os.path.join(directory, f"py-{kind}-{n}.avi") for n in range(count)]
    for path in paths:
        if os.path.exists(path):
            os.remove(path)
    import aviwriter  # noqa: F401  (loaded before the clock starts, as the C++ side's library is)
    sources = random_ring(FRAME)
    grey = [source.reshape(GREY[::-1]) for source in sources]
    before = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    if kind == "module":
        record_module(paths[0], frames, sources)
    elif kind == "module-grey":
        record_module(paths[0], frames, sources, "Y800", GREY)
    elif kind == "module-threads":
        threads = [threading.Thread(target=record_module, args=(p, frames, sources)) for p in paths]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    elif kind == "cv2":
        import cv2
        writer = cv2.VideoWriter(paths[0], cv2.CAP_FFMPEG, cv2.VideoWriter_fourcc(*"Y800"), 25, GREY, False)
        if not writer.isOpened():
            raise SystemExit("cv2.VideoWriter cannot write Y800")
        for i in range(frames):
            writer.write(grey[i % RING])
        writer.release()
        fsync_path(paths[0])
    elif kind == "ffmpeg-pipe":
        ffmpeg = subprocess.Popen(["ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "gray", "-s",
                                   f"{GREY[0]}x{GREY[1]}", "-r", "25", "-i", "-", "-c", "copy", "-y", paths[0]],
                                  stdin=subprocess.PIPE)
        for i in range(frames):
            ffmpeg.stdin.write(grey[i % RING].data)
        ffmpeg.stdin.close()
        if ffmpeg.wait() != 0:
            raise SystemExit("ffmpeg failed")
        fsync_path(paths[0])
    else:
        raise SystemExit(f"unknown side {kind}")
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime + children.ru_utime + children.ru_stime
    print(json.dumps({"wall": wall, "cpu": cpu, "rss_mib": peak_rss_mib(), "cache_mib": cached_mib(paths),
                      "bytes": sum(os.path.getsize(p) for p in paths)}))
    for path in paths:
        os.remove(path)


def peak_rss_mib():
    # This process's own peak (ru_maxrss starts from the parent's at fork).
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def cached_mib(paths):
    """Pages of the files left in the page cache (fincore)."""
    if not shutil.which("fincore"):
        return float("nan")
    out = subprocess.run(["fincore", "--bytes", "--noheadings", "--output", "RES", *paths],
                         capture_output=True, text=True).stdout
    return sum(int(x) for x in out.split()) / (1 << 20)


class Bench:
    def __init__(self, build, rounds, run_mib, disk):
        self.build, self.rounds, self.frames, self.disk = build, rounds, run_mib, disk
        self.env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))

    def python_side(self, kind, frames, count=1):
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "side", kind, self.disk, str(frames),
                              str(count)], env=self.env, check=True, capture_output=True, text=True).stdout
        return json.loads(out)

    def processes(self, command, count):
        """count processes of command(n) at once: their wall (to the last one's end), CPU and bytes."""
        start = time.perf_counter()
        procs = [subprocess.Popen(command(n), stdout=subprocess.PIPE, text=True) for n in range(count)]
        outs = [p.communicate()[0] for p in procs]
        wall = time.perf_counter() - start
        if any(p.returncode for p in procs):
            raise SystemExit(f"{command(0)[0]} failed")
        children = resource.getrusage(resource.RUSAGE_CHILDREN)
        return wall, outs, children

    def cpp_perf(self, frames, count=1):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        driver = os.path.join(self.build, "bench", "aviwriter_bench")
        wall, outs, after = self.processes(
            lambda n: [driver, "run", "--mode", "writer", "--dir", self.disk, "--frames", str(frames), "--frame",
                       str(FRAME)], count)
        fields = [dict(f.split("=", 1) for f in out.split() if "=" in f) for out in outs]
        if count == 1:
            wall = float(fields[0]["wall_s"])  # the driver's own clock: from Init to its fsync
        return {"wall": wall, "cpu": cpu_between(before, after), "rss_mib": max(float(f["maxrss_kib"]) for f in fields) / 1024,
                "cache_mib": sum(float(f["resident_kib"]) for f in fields) / 1024,
                "bytes": sum(int(f["file"]) for f in fields)}

    def aviwrite(self, frames, count, source):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        tool = os.path.join(self.build, "tools", "aviwrite")
        paths = [os.path.join(self.disk, f"aviwrite-{n}.avi") for n in range(count)]
        for path in paths:
            if os.path.exists(path):
                os.remove(path)
        # Each process's peak RSS by /usr/bin/time, on standard output after its recording and sync.
        wall, outs, after = self.processes(
            lambda n: ["sh", "-c", f'/usr/bin/time -f %M "$0" mux -q -o "$1" --raw "$2" --fourcc YUY2 '
                                   f'--size {WIDTH}x{HEIGHT} --rate 25 2>&1 && sync "$1"', tool, paths[n], source], count)
        result = {"wall": wall, "cpu": cpu_between(before, after), "rss_mib": max(int(o.split()[-1]) for o in outs) / 1024,
                  "cache_mib": cached_mib(paths), "bytes": sum(os.path.getsize(p) for p in paths)}
        for path in paths:
            os.remove(path)
        return result

    def alternate(self, sides):
        """ROUNDS rounds of every side, the order reversed every other round: {name: [result...]}."""
        results = {name: [] for name, _ in sides}
        for round_ in range(self.rounds):
            order = sides if round_ % 2 == 0 else sides[::-1]
            for name, run in order:
                results[name].append(run())
        return results


def cpu_between(before, after):
    return after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime


def table(results, baseline, note):
    base = results[baseline]
    print(note)
    print()
    print("| side | MiB/s (median) | throughput vs " + baseline + ": median (min–max) | wall s | CPU s/GiB | "
          "page cache after, MiB (max) | peak RSS MiB |")
    print("|---|---|---|---|---|---|---|")
    for name, runs in results.items():
        speed = [r["bytes"] / r["wall"] / (1 << 20) for r in runs]
        ratios = [s / (b["bytes"] / b["wall"] / (1 << 20)) for s, b in zip(speed, base)]
        cpu = [r["cpu"] / (r["bytes"] / (1 << 30)) for r in runs]
        ratio = "-" if name == baseline else f"{statistics.median(ratios):.3f} ({min(ratios):.2f}–{max(ratios):.2f})"
        print(f"| {name} | {statistics.median(speed):.0f} | {ratio} | {statistics.median(r['wall'] for r in runs):.2f} | "
              f"{statistics.median(cpu):.3f} | {max(r['cache_mib'] for r in runs):.1f} | "
              f"{max(r['rss_mib'] for r in runs):.1f} |")
    print()
    return {name: statistics.median([r["bytes"] / r["wall"] / b["bytes"] * b["wall"] for r, b in zip(runs, base)])
            for name, runs in results.items()}


def main(argv):
    if argv and argv[0] == "side":
        return side(argv[1:])
    build = os.path.realpath(argv[0] if argv else "build")
    rounds = int(argv[1]) if len(argv) > 1 else 3
    run_mib = int(argv[2]) if len(argv) > 2 else 1024
    disk = os.path.realpath(argv[3] if len(argv) > 3 else os.path.join(build, "bench-scratch"))
    os.makedirs(disk, exist_ok=True)
    bench = Bench(build, rounds, run_mib, disk)
    fs = subprocess.run(["findmnt", "-no", "FSTYPE", "-T", disk], capture_output=True, text=True).stdout.split()
    where = fs[0] if fs else "disk"
    verdicts = []

    one = bench.alternate([("cpp-perf", lambda: bench.cpp_perf(run_mib)),
                           ("module", lambda: bench.python_side("module", run_mib))])
    ratio = table(one, "cpp-perf", f"One recording of {run_mib} MiB of 1 MiB YUY2 frames on {where}: "
                                   "frame_buffer() frames through the module against the C++ perf path.")
    verdicts.append(("module ≥ 0.95 × C++ perf path, one recording", ratio["module"], 0.95))

    each = max(run_mib // 8, 16)
    source = f"/dev/shm/aviwriter-python-bench-{os.getpid()}.yuv"
    # Made by a child: this process stays small, and the peak RSS its children start from with it.
    subprocess.run(["head", "-c", str(each * FRAME), "/dev/urandom"], stdout=open(source, "wb"), check=True)
    try:
        eight = bench.alternate([("8 aviwrite processes", lambda: bench.aviwrite(each, 8, source)),
                                 ("8 C++ perf-path processes", lambda: bench.cpp_perf(each, 8)),
                                 ("8 module threads", lambda: bench.python_side("module-threads", each, 8))])
    finally:
        os.remove(source)
    ratio = table(eight, "8 aviwrite processes",
                  f"Eight recordings at once of {each} MiB each on {where}, aggregate throughput (wall: to the last "
                  "one's end). aviwrite mux --raw reads its frames from a file in memory; the perf path and the "
                  "module write frames already in memory.")
    verdicts.append(("8 module threads ≥ 0.9 × 8 aviwrite processes", ratio["8 module threads"], 0.9))
    verdicts.append(("8 module threads against 8 C++ perf-path processes (no target)",
                     ratio["8 module threads"] / ratio["8 C++ perf-path processes"], None))

    sides = [("module", lambda: bench.python_side("module-grey", run_mib))]
    try:
        import cv2  # noqa: F401
        sides.append(("cv2.VideoWriter Y800", lambda: bench.python_side("cv2", run_mib)))
    except ImportError:
        print("cv2 is not installed here (python3-opencv): its side is skipped.\n")
    if shutil.which("ffmpeg"):
        sides.append(("ffmpeg pipe -c copy", lambda: bench.python_side("ffmpeg-pipe", run_mib)))
    grey = bench.alternate(sides)
    table(grey, "module", f"One recording of {run_mib} MiB of 1024x1024 Y800 frames on {where}, then an fsync of the "
                          "file: the module against cv2.VideoWriter (FFmpeg backend, raw Y800) and a pipe into "
                          "ffmpeg -f rawvideo -i - -c copy. CPU includes ffmpeg's.")

    print("| target | figure | |")
    print("|---|---|---|")
    for what, figure, target in verdicts:
        verdict = "" if target is None else ("met" if figure >= target else "not met")
        print(f"| {what} | {figure:.3f} | {verdict} |")


if __name__ == "__main__":
    main(sys.argv[1:])
