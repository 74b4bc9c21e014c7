"""scripts/setup.sh as its callers use it: sourced into their shell, then its functions
called; and its choice of when to build the package again."""

import pathlib
import shutil
import subprocess
import sys

import pytest

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="Linux only: the set-up is a bash script")

ROOT = pathlib.Path(__file__).resolve().parents[2]
SETUP = ROOT / "scripts" / "setup.sh"

# Everything a sourced script could change in its caller's shell behaviour.
SHELL_STATE = 'set +o; shopt -p; declare -p IFS'


def bash(script, cwd=None):
    return subprocess.run(["bash", "--norc", "--noprofile", "-c", script], capture_output=True, text=True,
                          timeout=60, cwd=cwd)


@pytest.mark.parametrize("caller_options", [
    "set -euo pipefail",
    "set +e +u +o pipefail",
    "set -e; IFS=:",
    "set -f -u; shopt -s nullglob extglob; IFS=",
])
def test_sourcing_and_calling_its_functions_keeps_the_callers_shell_options(caller_options):
    result = bash(f"""
        {caller_options}
        before=$({SHELL_STATE})
        source {SETUP}
        sourced=$({SHELL_STATE})
        kelvane_source_hash >/dev/null
        kelvane_find_python312 >/dev/null 2>&1 || true
        after=$({SHELL_STATE})
        [ "$before" = "$sourced" ] || {{ echo "changed by sourcing:"; diff <(echo "$before") <(echo "$sourced"); }}
        [ "$before" = "$after" ] || {{ echo "changed by its functions:"; diff <(echo "$before") <(echo "$after"); }}
        echo done
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n", result.stdout


def test_a_failing_function_returns_its_status_to_a_caller_with_errexit():
    result = bash(f"""
        set -euo pipefail
        source {SETUP}
        kelvane_setup nonsense || echo "returned $?"
        echo "still running"
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "returned 2\nstill running\n"
    assert "unknown purpose 'nonsense'" in result.stderr


@pytest.fixture
def checkout(tmp_path):
    """A small copy of the checkout's layout, with the set-up script."""
    root = tmp_path / "checkout"
    (root / "scripts").mkdir(parents=True)
    shutil.copy(SETUP, root / "scripts" / "setup.sh")
    for name, text in {
        "pyproject.toml": "[project]\n", "README.md": "readme\n", "CMakeLists.txt": "project(x)\n",
        "cmake/toolchain.cmake": "\n", "src/engine/a.cpp": "int a;\n", "python/kelvane/__init__.py": "\n",
        "tests/python/test_x.py": "\n", "bench/b.py": "\n",
    }.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    return root


def install_steps(checkout, *calls):
    """What each kelvane_install_package call does in turn ('build' or 'keep'), with the
    build replaced by a note; a call is EXTRAS, or '!path' to change that file first."""
    script = [f"source {checkout / 'scripts' / 'setup.sh'}", f"KELVANE_VENV={checkout / 'venv'}",
              f"mkdir -p {checkout / 'venv'}",
              "kelvane_install_build_requirements() { :; }",
              'kelvane_pip() { echo "build" >&3; }']
    for call in calls:
        if call.startswith("!"):
            script.append(f"echo changed >>{checkout / call[1:]}")
        else:
            script.append(f'kelvane_install_package "{call}" 3>&1 >/dev/null | grep -q build '
                          '&& echo build || echo keep')
    result = bash("\n".join(script))
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


@pytest.mark.parametrize("calls, expected", [
    (["test", "test"], ["build", "keep"]),
    # A package installed for the tests serves recording; one installed for recording
    # lacks the tests' dependencies.
    (["test", ""], ["build", "keep"]),
    (["", "test", "test"], ["build", "build", "keep"]),
    # Anything the package is built from.
    (["test", "!src/engine/a.cpp", "test", "test"], ["build", "build", "keep"]),
    (["test", "!python/kelvane/__init__.py", "test"], ["build", "build"]),
    (["test", "!pyproject.toml", "test"], ["build", "build"]),
    (["test", "!cmake/toolchain.cmake", "test"], ["build", "build"]),
    # Not the tests, the benchmarks or compiled Python files.
    (["test", "!tests/python/test_x.py", "!bench/b.py", "!python/kelvane/__pycache__/x.pyc", "test"],
     ["build", "keep"]),
])
def test_the_package_is_built_again_only_when_its_sources_or_extras_change(checkout, calls, expected):
    (checkout / "python/kelvane/__pycache__").mkdir()
    assert install_steps(checkout, *calls) == expected


def test_a_build_that_fails_is_tried_again(checkout):
    script = f"""
        source {checkout / 'scripts' / 'setup.sh'}
        KELVANE_VENV={checkout / 'venv'}; mkdir -p "$KELVANE_VENV"
        kelvane_install_build_requirements() {{ :; }}
        kelvane_pip() {{ return 1; }}
        kelvane_install_package test >/dev/null && echo installed || echo failed
        kelvane_pip() {{ :; }}
        kelvane_install_package test | grep -c building
    """
    result = bash(script)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["failed", "1"]
