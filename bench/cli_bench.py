#!/usr/bin/env python3
"""`varnhold-desktop get-credentials -p NAME` next to `cat` of the same credentials file.

Both run under one temporary HOME holding a profile and its credentials file, alternately, a few
hundred times each: every pair is one run of each, back to back and in alternating order, so a burst
of load elsewhere on the machine hits both alike. Prints the median time of each and the median of
the per-pair time ratios (program / cat) with its interquartile range.

    python3 bench/cli_bench.py build/varnhold-desktop [pairs]
"""
import datetime
import json
import os
import statistics
import sys
import tempfile
import time

APP_ID = "com.quellora.varnhold"
PROFILE = "bench"


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def make_home(root):
    """A HOME with the profile's config entry and a credentials record valid for an hour; returns
    the environment to run under and the credentials file's path."""
    cache = os.path.join(root, "xdg-cache")
    credentials = os.path.join(cache, APP_ID, f"credentials_{PROFILE}.json")
    expiration = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1)
    record = {
        "Version": 1,
        "AccessKeyId": "ASIAEXAMPLE",
        "SecretAccessKey": "secret/+key",
        "SessionToken": "session-token",
        "Expiration": expiration.strftime("%Y-%m-%dT%H:%M:%SZ"),
        "AccessToken": "access",
        "IdToken": "id",
    }
    # Stored in the compact form the program prints, so both commands write the same bytes.
    write(credentials, json.dumps(record, separators=(",", ":")) + "\n")
    write(os.path.join(root, ".qel", "config"),
          f'[profile {PROFILE}]\nregion=us-west-2\ncredential_process=cat "{credentials}"\nuser_id=\n')
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": root,
        "XDG_CACHE_HOME": cache,
        "XDG_CONFIG_HOME": os.path.join(root, "xdg-config"),
        "XDG_DATA_HOME": os.path.join(root, "xdg-data"),
        "LANG": "C.UTF-8",
    }
    return env, credentials


def run_once(argv, env, out_fd):
    """Seconds from spawning the command to reaping it; its exit status must be 0."""
    actions = [(os.POSIX_SPAWN_DUP2, out_fd, 1)]
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)} exited with status {os.waitstatus_to_exitcode(status)}")
    return elapsed


def output_of(argv, env):
    read_end, write_end = os.pipe()
    run_once(argv, env, write_end)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        return f.read()


def quartiles(values):
    q1, q2, q3 = statistics.quantiles(values, n=4)
    return q1, q2, q3


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    program = os.path.abspath(sys.argv[1])
    pairs = int(sys.argv[2]) if len(sys.argv) == 3 else 300
    if pairs < 4:
        sys.exit("pairs must be at least 4")
    cat = "/bin/cat"
    with tempfile.TemporaryDirectory(prefix="varnhold-cli-bench-") as home:
        env, credentials = make_home(home)
        ours_argv = [program, "get-credentials", "-p", PROFILE]
        cat_argv = [cat, credentials]
        # The two print the same record, or the comparison means nothing.
        if output_of(ours_argv, env) != output_of(cat_argv, env):
            sys.exit("get-credentials does not print the stored credentials record")

        ours, reference, ratios = [], [], []
        devnull = os.open(os.devnull, os.O_WRONLY)
        try:
            for _ in range(5):  # warm the page cache for both
                run_once(ours_argv, env, devnull)
                run_once(cat_argv, env, devnull)
            for i in range(pairs):
                if i % 2 == 0:
                    a = run_once(ours_argv, env, devnull)
                    b = run_once(cat_argv, env, devnull)
                else:
                    b = run_once(cat_argv, env, devnull)
                    a = run_once(ours_argv, env, devnull)
                ours.append(a)
                reference.append(b)
                ratios.append(a / b)
        finally:
            os.close(devnull)

    q1, median, q3 = quartiles(ratios)
    print(f"\n{'command':<36} {'ours':>10} {'cat':>10} {'ratio':>7}  {'spread (IQR)':>13}")
    print(f"{'get-credentials -p NAME':<36} {statistics.median(ours) * 1e3:>7.2f} ms "
          f"{statistics.median(reference) * 1e3:>7.2f} ms {median:>7.2f}  {q1:>6.2f}-{q3:.2f}")
    print(f"(median of {pairs} alternated pairs; ratio = program time / cat time per pair, lower is better)")


if __name__ == "__main__":
    main()
