"""The verdict beeps through the sound card, for real: a PulseAudio server of
the test's own (started and stopped by its pid) with a null sink, the
station's alsa speaker on ALSA's pulse device, and parec recording the
sink's monitor in real time. From the samples: the OK beep is one tone of
2100 Hz for 200 ms, the NG beep 2100, 500, 2100, 500 Hz for 200, 100, 200,
100 ms; each frequency within 1 %, each length within 5 ms of the time the
station held it (its trace: a loaded machine may end a wait late), which
must be the nominal one give or take such lateness; a recording that does
not hold them is made again, twice at most. Then the probe with
`auto` tells which speaker auto takes here.
Exits 77 (skipped) when the sound server's packages are missing.
    beep_e2e.py BEEP_PROBE"""
import array
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PROBE = os.path.abspath(sys.argv[1])
RATE = 48000
SINK = "m2beep"
OK_BEEP = [(2100, 200)]
NG_BEEP = [(2100, 200), (500, 100), (2100, 200), (500, 100)]
# The recording is real time: on a loaded machine the sound server may drop or
# misplace a stretch of it, so a recording that does not hold the beeps is made
# again; a fault of the speaker fails every attempt.
ATTEMPTS = 3


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def missing_packages():
    missing = [tool for tool in ("pulseaudio", "parec", "pactl") if not shutil.which(tool)]
    if not glob.glob("/usr/lib/*/alsa-lib/libasound_module_pcm_pulse.so"):
        missing.append("the ALSA pulse plugin (libasound2-plugins)")
    return missing


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def start_server(folder, env):
    config = os.path.join(folder, "server.pa")
    with open(config, "w") as f:
        f.write("load-module module-native-protocol-unix socket=%s/pulse.sock auth-anonymous=1\n" % folder)
        f.write("load-module module-null-sink sink_name=%s rate=%d channels=1\n" % (SINK, RATE))
        f.write("set-default-sink %s\n" % SINK)
    log = open(os.path.join(folder, "server.log"), "w")
    server = subprocess.Popen(["pulseaudio", "-n", "-F", config, "--daemonize=no", "--exit-idle-time=-1",
                               "--log-target=stderr"], env=env, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if server.poll() is not None:
            raise AssertionError("the sound server ended: " + open(log.name).read())
        if subprocess.run(["pactl", "info"], env=env, capture_output=True).returncode == 0:
            return server
        time.sleep(0.05)
    stop(server)
    raise AssertionError("the sound server did not come up: " + open(log.name).read())


def recorded_seconds(path, at_least):
    """Waits (up to 10 s) until the recording holds `at_least` seconds; returns its length."""
    deadline = time.monotonic() + 10
    while True:
        seconds = os.path.getsize(path) / 2 / RATE
        if seconds >= at_least or time.monotonic() > deadline:
            return seconds
        time.sleep(0.02)


def run_probe(folder, env, settings):
    with open(os.path.join(folder, "PLATFORM.INI"), "w") as f:
        f.write(settings)
    return subprocess.run([PROBE], cwd=folder, env=env, capture_output=True, text=True, timeout=30)


def tone_regions(samples):
    """(first, last) sample of each stretch whose 1 ms peak is above half the loudest."""
    window = RATE // 1000
    peaks = [max(abs(v) for v in samples[i:i + window]) for i in range(0, len(samples) - window, window)]
    threshold = max(peaks) / 2
    regions, start = [], None
    for n, peak in enumerate(peaks + [0]):
        if peak > threshold and start is None:
            start = n
        elif peak <= threshold and start is not None:
            regions.append((start * window, n * window))
            start = None
    return regions


def rising_crossings(samples, first, last):
    """Times (in samples, interpolated) where the wave rises through 0."""
    times = []
    for i in range(first, last - 1):
        a, b = samples[i], samples[i + 1]
        if a < 0 <= b:
            times.append(i + (-a) / (b - a))
    return times


def tones(samples, first, last):
    """The tones of one region in order: (hz, ms), split where the period jumps."""
    times = rising_crossings(samples, first, last)
    periods = [b - a for a, b in zip(times, times[1:])]
    # Periods of 2100 Hz are about 23 samples, of 500 Hz 96: split between.
    runs, begin = [], 0
    for i in range(1, len(periods) + 1):
        if i == len(periods) or (periods[i] > 50) != (periods[begin] > 50):
            runs.append((begin, i))
            begin = i
    result = []
    for n, (a, b) in enumerate(runs):
        # The periods at a change of frequency are part old, part new.
        hz = RATE * (b - a - 2) / (times[b - 1] - times[a + 1])
        start = first if n == 0 else times[a]
        end = last if n == len(runs) - 1 else times[b]
        result.append((hz, (end - start) * 1000 / RATE))
    return result


def held_tones(trace):
    """(hz, ms) of each tone as the station held it, from its trace."""
    tones, on = [], None
    with open(trace) as f:
        for line in f:
            at, event, *args = line.rstrip("\n").split("\t")
            if event not in ("sound", "nosound"):
                continue
            if on is not None:
                tones.append((on[1], float(at) - on[0]))
                on = None
            if event == "sound" and args[0] != "0":
                on = (float(at), int(args[0]))
    return tones


def check_beep(found, held, expected, name):
    check(len(found) == len(expected), "%s: %d tones %s, expected %s" % (name, len(found), found, expected))
    for (hz, ms), (_, held_ms), (want_hz, want_ms) in zip(found, held, expected):
        check(abs(hz - want_hz) <= 0.01 * want_hz, "%s: %.1f Hz, expected %d Hz (all: %s)" % (name, hz, want_hz, found))
        check(abs(ms - held_ms) <= 5, "%s: %.1f ms of %d Hz, held for %.1f ms (all: %s)" % (name, ms, want_hz, held_ms,
                                                                                          found))
        check(want_ms <= held_ms + 0.5 <= want_ms + 50, "%s: the station held %d Hz for %.1f ms, not %d ms"
              % (name, want_hz, held_ms, want_ms))


def record_beeps(folder, env, attempt):
    """Records the probe's OK and NG beeps; returns their (hz, ms) tones, checked."""
    raw = open(os.path.join(folder, "recorded-%d.raw" % attempt), "wb")
    trace = "trace-%d.txt" % attempt
    recorder = subprocess.Popen(["parec", "-d", SINK + ".monitor", "--raw", "--format=s16le",
                                 "--rate=%d" % RATE, "--channels=1", "--latency-msec=10"], env=env, stdout=raw)
    try:
        recorded_seconds(raw.name, 0.3)  # the recording runs before the first tone
        probe = run_probe(folder, env, "[speaker]\nbackend = alsa\ndevice = pulse\n[trace]\nfile = %s\n" % trace)
        check(probe.returncode == 0, "the probe failed: %s" % probe.stderr)
        recorded_seconds(raw.name, recorded_seconds(raw.name, 0) + 0.5)  # and after the last
    finally:
        stop(recorder)
        raw.close()
    samples = array.array("h")
    with open(raw.name, "rb") as f:
        samples.frombytes(f.read())
    regions = tone_regions(samples)
    held = held_tones(os.path.join(folder, trace))
    check(len(regions) == 2, "%d stretches of tone recorded, expected the OK and the NG beep: %s (held: %s)"
          % (len(regions), [(a / RATE, b / RATE) for a, b in regions], held))
    ok, ng = (tones(samples, a, b) for a, b in regions)
    check(len(held) == len(OK_BEEP) + len(NG_BEEP), "the trace holds the tones %s" % held)
    check_beep(ok, held[:len(OK_BEEP)], OK_BEEP, "OK beep")
    check_beep(ng, held[len(OK_BEEP):], NG_BEEP, "NG beep")
    return ok, ng


def main():
    missing = missing_packages()
    if missing:
        print("skipped: missing " + ", ".join(missing))
        sys.exit(77)
    folder = tempfile.mkdtemp(prefix="m2-beeps-")
    env = dict(os.environ, HOME=folder, XDG_RUNTIME_DIR=folder, PULSE_RUNTIME_PATH=folder,
               PULSE_SERVER="unix:%s/pulse.sock" % folder, PULSE_SINK=SINK)
    server = None
    try:
        server = start_server(folder, env)
        for attempt in range(1, ATTEMPTS + 1):
            try:
                ok, ng = record_beeps(folder, env, attempt)
                break
            except AssertionError as failure:
                if attempt == ATTEMPTS:
                    raise
                print("attempt %d: %s; recorded again" % (attempt, failure))

        chosen = run_probe(folder, env, "[speaker]\nbackend = auto\n")
        check(chosen.returncode == 0, "the probe with auto failed: %s" % chosen.stderr)
        print("OK beep %s; NG beep %s" % ([("%.1f Hz" % hz, "%.1f ms" % ms) for hz, ms in ok],
                                          [("%.1f Hz" % hz, "%.1f ms" % ms) for hz, ms in ng]))
        print("auto with the sound server running: %s" % chosen.stderr.strip())
    finally:
        if server:
            stop(server)
        shutil.rmtree(folder, ignore_errors=True)
    print("beeps end-to-end: passed")


if __name__ == "__main__":
    main()
