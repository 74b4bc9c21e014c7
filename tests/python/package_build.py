"""The package as a user without the sound server's development files builds it: the
sdist, and the wheel built from it in a fresh virtual environment with the client
library's headers out of sight. test_wheel.py checks them.

scripts/test.sh builds them once a run, before the Python tests, and points every run
of those at them with KELVANE_TEST_PACKAGES (the directory that holds them); without
it, test_wheel.py builds them itself.

    python tests/python/package_build.py DIRECTORY   # builds them into DIRECTORY, running
                                                     # $CMAKE_BUILD_PARALLEL_LEVEL compilers
                                                     # at a time (default: one per core)

The machine without development files is this one seen through a private mount
namespace (`unshare -m`, as root) in which those paths are covered up.
"""

import os
import pathlib
import shutil
import subprocess
import sys

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
CLIENT_HEADERS = pathlib.Path("/usr/include/pulse")
BUILD_TIMEOUT = 1800
RUN_TIMEOUT = 120


def can_unshare():
    if shutil.which("unshare") is None or os.geteuid() != 0:
        return False
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=RUN_TIMEOUT)
    return probe.returncode == 0


def run_hiding(command, *, hide_dirs=(), hide_files=(), **kwargs):
    """Runs `command` in a mount namespace where `hide_dirs` are empty and `hide_files`
    are empty files; outside it nothing changes."""
    mounts = [f"mount -t tmpfs tmpfs '{d}'" for d in hide_dirs if pathlib.Path(d).is_dir()]
    mounts += [f"mount --bind /dev/null '{f}'" for f in hide_files]
    script = " && ".join(mounts + ['exec "$@"'])
    return subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", *map(str, command)], **kwargs)


def checked(result):
    assert result.returncode == 0, f"{result.args}\n{result.stdout}\n{result.stderr}"
    return result


def build_packages(directory, build_jobs=2):
    """Builds the sdist and the wheel into `directory` (which must not hold others);
    returns (sdist, wheel). The wheel's build runs `build_jobs` compilers at a time."""
    directory = pathlib.Path(directory)
    checked(subprocess.run(
        [sys.executable, "-m", "build", "--sdist", "--outdir", directory, REPOSITORY],
        capture_output=True, text=True, timeout=BUILD_TIMEOUT,
    ))
    (sdist,) = directory.glob("kelvane-*.tar.gz")
    venv = directory / "build-venv"
    checked(subprocess.run([sys.executable, "-m", "venv", venv], capture_output=True, text=True,
                           timeout=RUN_TIMEOUT))
    environment = {**os.environ, "CMAKE_BUILD_PARALLEL_LEVEL": str(build_jobs)}
    checked(run_hiding(
        [venv / "bin" / "python", "-m", "pip", "wheel", "--no-deps", "--disable-pip-version-check",
         "-w", directory, sdist],
        hide_dirs=[CLIENT_HEADERS], capture_output=True, text=True, timeout=BUILD_TIMEOUT, env=environment,
    ))
    shutil.rmtree(venv)
    (wheel,) = directory.glob("kelvane-*.whl")
    return sdist, wheel


def main(arguments):
    if len(arguments) != 1:
        print(f"usage: {sys.argv[0]} DIRECTORY", file=sys.stderr)
        return 2
    directory = pathlib.Path(arguments[0])
    if not can_unshare():
        # test_wheel.py skips its tests for the same reason.
        print("the wheel's build needs root and `unshare -m`: not built")
        return 0
    if directory.exists():
        shutil.rmtree(directory)
    directory.mkdir(parents=True)
    jobs = int(os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or os.cpu_count() or 2)
    for path in build_packages(directory, build_jobs=jobs):
        print(f"{path}: {path.stat().st_size} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
