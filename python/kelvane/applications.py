"""The application to record: a running process, given by its id or its name.

A name selects that name's root process: a process with the name whose parent does not
have it. Recording an application records the root's whole process tree, so a browser
or another program that runs as a family of same-named processes is named once.

Only the current user's processes are candidates: a user's sound server plays that
user's programs, so another user's process, recorded, would give silence.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Sequence
from dataclasses import dataclass


@dataclass(frozen=True)
class Process:
    pid: int
    parent: int  # 0 when there is none, or it could not be read
    names: tuple[str, ...]  # the first is the one shown
    user: int | None = None  # the id of the user it runs as (its real user id); None if unknown

    @property
    def name(self) -> str:
        return self.names[0]


def resolve_application(asked: int | str, running: Sequence[Process], user: int | None = None) -> int:
    """The process id of the application `asked` names among the `running` processes:
    an int must be the id of one of them; a str must be the name of exactly one root
    process. With a `user`, only that user's processes (and those whose user is
    unknown) are candidates. Raises ValueError, listing the candidates, otherwise."""
    if isinstance(asked, bool) or not isinstance(asked, (int, str)):
        raise TypeError(f"application must be a process id (int) or a name (str), not {type(asked).__name__}")
    others = [process for process in running if not _runs_as(process, user)]
    running = [process for process in running if _runs_as(process, user)]
    if isinstance(asked, int):
        if any(process.pid == asked for process in running):
            return asked
        for process in others:
            if process.pid == asked:
                raise ValueError(f"process {asked} runs as another user (user id {process.user}), whose programs "
                                 f"do not play on this user's sound server")
        raise ValueError(f"no running process has the id {asked}")
    by_pid = {process.pid: process for process in running}
    named = [process for process in running if _has_name(process, asked)]
    roots = [process for process in named
             if not (process.parent in by_pid and _has_name(by_pid[process.parent], asked))]
    if len(roots) == 1:
        return roots[0].pid
    if roots:
        raise ValueError(f"several processes named {asked!r} run apart from each other; give the id of one:\n"
                         f"{process_lines(roots)}")
    elsewhere = [process for process in others if _has_name(process, asked)]
    if elsewhere:
        raise ValueError(f"no process of this user is named {asked!r}; processes of other users are, whose "
                         f"programs do not play on this user's sound server:\n{process_lines(elsewhere)}")
    folded = asked.casefold()
    similar = [process for process in running if any(folded in name.casefold() for name in process.names)]
    if similar:
        raise ValueError(f"no running process is named {asked!r}; processes with similar names:\n"
                         f"{process_lines(similar)}")
    raise ValueError(f"no running process is named {asked!r}, nor has a name containing it")


def current_user() -> int | None:
    """The id of the user this process runs as (its real user id); None on Windows,
    whose process list tells no user."""
    return os.getuid() if hasattr(os, "getuid") else None


def _runs_as(process: Process, user: int | None) -> bool:
    return user is None or process.user is None or process.user == user


def process_lines(listed: Sequence[Process]) -> str:
    """One line a process: its id and its name, as an error lists them."""
    width = max(len(str(process.pid)) for process in listed)
    return "\n".join(f"  {process.pid:>{width}}  {process.name}" for process in listed)


if sys.platform == "win32":
    import ctypes
    from ctypes import wintypes

    def _has_name(process: Process, name: str) -> bool:
        # Windows compares file names without regard to case.
        return name.casefold() in (own.casefold() for own in process.names)

    class _ProcessEntry(ctypes.Structure):
        # The snapshot's record of one process (PROCESSENTRY32W).
        _fields_ = [
            ("size", wintypes.DWORD),
            ("usage", wintypes.DWORD),
            ("process_id", wintypes.DWORD),
            ("default_heap_id", ctypes.c_size_t),
            ("module_id", wintypes.DWORD),
            ("threads", wintypes.DWORD),
            ("parent_process_id", wintypes.DWORD),
            ("priority_class_base", wintypes.LONG),
            ("flags", wintypes.DWORD),
            ("exe_file", wintypes.WCHAR * 260),
        ]

    _SNAPSHOT_PROCESSES = 0x2
    _INVALID_HANDLE = wintypes.HANDLE(-1).value

    _kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    _kernel32.CreateToolhelp32Snapshot.argtypes = [wintypes.DWORD, wintypes.DWORD]
    _kernel32.CreateToolhelp32Snapshot.restype = wintypes.HANDLE
    _kernel32.Process32FirstW.argtypes = [wintypes.HANDLE, ctypes.POINTER(_ProcessEntry)]
    _kernel32.Process32FirstW.restype = wintypes.BOOL
    _kernel32.Process32NextW.argtypes = [wintypes.HANDLE, ctypes.POINTER(_ProcessEntry)]
    _kernel32.Process32NextW.restype = wintypes.BOOL
    _kernel32.CloseHandle.argtypes = [wintypes.HANDLE]
    _kernel32.CloseHandle.restype = wintypes.BOOL

    def running_processes() -> list[Process]:
        """Every process, from a snapshot of the process list; the name of each is its
        executable's file name, then the same without ".exe"."""
        snapshot = _kernel32.CreateToolhelp32Snapshot(_SNAPSHOT_PROCESSES, 0)
        if snapshot == _INVALID_HANDLE:
            raise ctypes.WinError(ctypes.get_last_error())
        try:
            entry = _ProcessEntry()
            entry.size = ctypes.sizeof(_ProcessEntry)
            processes = []
            more = _kernel32.Process32FirstW(snapshot, ctypes.byref(entry))
            while more:
                exe = entry.exe_file
                stem = exe[:-4] if exe.lower().endswith(".exe") else exe
                processes.append(Process(entry.process_id, entry.parent_process_id, (exe, stem)))
                more = _kernel32.Process32NextW(snapshot, ctypes.byref(entry))
            return processes
        finally:
            _kernel32.CloseHandle(snapshot)

else:

    def _has_name(process: Process, name: str) -> bool:
        return name in process.names

    def running_processes() -> list[Process]:
        """Every process /proc shows, with its real user id; the names of each are its
        command name (comm, at most 15 characters) and its executable's file name (or
        argv[0]'s, when the executable cannot be read)."""
        processes = []
        for entry in os.scandir("/proc"):
            if not entry.name.isdigit():
                continue
            try:
                processes.append(_proc_process(entry.path, int(entry.name)))
            except (FileNotFoundError, ProcessLookupError):  # it ended meanwhile
                continue
        return processes

    def _proc_process(directory: str, pid: int) -> Process:
        with open(f"{directory}/stat", "rb") as stat:
            # The command name, in parentheses, may itself hold blanks and parentheses.
            fields = stat.read().rpartition(b")")[2].split()
        parent = int(fields[1])
        with open(f"{directory}/status", "rb") as status:
            # "Uid:" then the real, effective, saved and file system user ids.
            user = next(int(line.split()[1]) for line in status if line.startswith(b"Uid:"))
        with open(f"{directory}/comm", "rb") as comm:
            names = [os.fsdecode(comm.read().rstrip(b"\n"))]
        try:
            executable = os.readlink(f"{directory}/exe").removesuffix(" (deleted)")
        except OSError:  # another user's process, or a kernel thread (which has none)
            executable = ""
        if not executable:
            with open(f"{directory}/cmdline", "rb") as cmdline:
                executable = os.fsdecode(cmdline.read().partition(b"\0")[0])
        base = os.path.basename(executable)
        if base and base not in names:
            names.append(base)
        return Process(pid, parent, tuple(names), user)
