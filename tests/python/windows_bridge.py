"""The sound server for the Python tests when they run under Windows CPython in Wine.

A Windows process cannot run the server's Linux tools (pulseaudio, pactl, pacat). So
scripts/test_windows.sh starts, on the Linux side,

    python tests/python/windows_bridge.py serve DIR

which starts a private server (sound_server.SoundServer in DIR), serves its methods on a
TCP port of 127.0.0.1, and prints PULSE_SERVER=... and KELVANE_TEST_BRIDGE=127.0.0.1:PORT
(shell assignments, as the server scripts print them).
The Windows tests are then run with both set, and their `sound_server` fixture is a
RemoteSoundServer: the same methods (set_default_sink, pactl, play, traits, sinks,
microphone), carried out on the Linux side, and feed, which writes into a FIFO there (a
pipe source's). Requests and answers are one JSON object per line.
"""

from __future__ import annotations

import base64
import json
import os
import pathlib
import shlex
import socket
import socketserver
import subprocess
import sys
import threading
import time

COMMAND_TIMEOUT = 60


# ---------------------------------------------------------------------------
# The Windows side


class RemoteSoundServer:
    """The server the bridge runs, as the tests see a SoundServer."""

    def __init__(self, address: str):
        host, port = address.rsplit(":", 1)
        self._connection = socket.create_connection((host, int(port)), timeout=COMMAND_TIMEOUT)
        self._stream = self._connection.makefile("rwb")
        self._lock = threading.Lock()
        self.pulse_server = os.environ.get("PULSE_SERVER")

    def _call(self, name: str, **arguments):
        with self._lock:
            self._stream.write(json.dumps({"call": name, **arguments}).encode() + b"\n")
            self._stream.flush()
            answer = json.loads(self._stream.readline() or b'{"error": "the bridge closed the connection"}')
        if "error" in answer:
            raise RuntimeError(f"sound server bridge, {name}: {answer['error']}")
        return answer.get("result")

    @property
    def env(self) -> dict[str, str]:
        return dict(os.environ)

    @property
    def traits(self):
        from sound_server import KINDS

        return KINDS[self._call("kind")]

    @property
    def sinks(self):
        from sound_server import sinks_offered

        return sinks_offered(self.pactl("list", "short", "sinks"))

    def pactl(self, *arguments: str) -> str:
        return self._call("pactl", arguments=list(arguments))

    def set_default_sink(self, sink: str) -> None:
        if self.pactl("get-default-sink").strip() == sink:
            return
        self._call("set_default_sink", sink=sink)
        # A change of the default sink disturbs Wine's loopback streams for a moment:
        # recordings started right after it lost or repeated a few frames within their
        # first second (none did after a wait of one second).
        time.sleep(1.0)

    def play(self, data, sink=None, *, wait=True, **options) -> None:
        if not isinstance(data, (bytes, bytearray, memoryview)):
            data = pathlib.Path(data).read_bytes()
        if not wait:
            raise NotImplementedError("the bridge plays to the end only (wait=True)")
        if sink is not None:
            options["sink"] = sink
        self._call("play", data=base64.b64encode(bytes(data)).decode("ascii"), options=options)

    def feed(self, path: str, data: bytes) -> None:
        """Writes `data` into the FIFO at `path` on the Linux side (a pipe source's)."""
        self._call("feed", path=path, data=base64.b64encode(bytes(data)).decode("ascii"))

    def microphone(self) -> RemoteMicrophone:
        """The server's default input, fed on the Linux side as SoundServer.microphone()
        feeds it; use it as a context manager."""
        return RemoteMicrophone(self)

    def stop(self) -> None:
        # The file made from the socket holds it open too: both are closed.
        self._stream.close()
        self._connection.close()


class RemoteMicrophone:
    """A MicrophoneFeed of the bridge's server, opened on the Linux side while the block
    runs (which writes silence in real time between feeds where the input needs it)."""

    def __init__(self, server: RemoteSoundServer):
        self._server = server

    def __enter__(self) -> RemoteMicrophone:
        self._server._call("microphone_open")
        return self

    def __exit__(self, *exception) -> None:
        self._server._call("microphone_close")

    def feed(self, data: bytes) -> None:
        self._server._call("microphone_feed", data=base64.b64encode(bytes(data)).decode("ascii"))


# ---------------------------------------------------------------------------
# The Linux side


def serve(directory: str) -> None:
    sys.path.insert(0, str(pathlib.Path(__file__).parent))
    from sound_server import SoundServer

    server = SoundServer(directory).start()

    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            self.microphone = None  # the connection's MicrophoneFeed, while open
            try:
                self._answer_requests()
            finally:
                if self.microphone is not None:
                    self.microphone.__exit__(None, None, None)

        def _answer_requests(self):
            for line in self.rfile:
                request = json.loads(line)
                try:
                    answer = {"result": self._carry_out(request)}
                except Exception as error:  # reported to the caller, the bridge goes on
                    answer = {"error": f"{type(error).__name__}: {error}"}
                self.wfile.write(json.dumps(answer).encode() + b"\n")
                self.wfile.flush()

        def _carry_out(self, request):
            call = request["call"]
            if call == "pactl":
                return server.pactl(*request["arguments"])
            if call == "kind":
                return server.kind
            if call == "set_default_sink":
                return server.set_default_sink(request["sink"])
            if call == "play":
                server.play(base64.b64decode(request["data"]), **request["options"])
                return None
            if call == "feed":
                # The server holds the FIFO open for reading, so this does not wait.
                with open(request["path"], "wb") as fifo:
                    fifo.write(base64.b64decode(request["data"]))
                return None
            if call == "microphone_open":
                if self.microphone is not None:
                    raise RuntimeError("the microphone is open already")
                self.microphone = server.microphone().__enter__()
                return None
            if call == "microphone_feed":
                if self.microphone is None:
                    raise RuntimeError("the microphone is not open")
                self.microphone.feed(base64.b64decode(request["data"]))
                return None
            if call == "microphone_close":
                if self.microphone is not None:
                    self.microphone, microphone = None, self.microphone
                    microphone.__exit__(None, None, None)
                return None
            raise ValueError(f"unknown call {call!r}")

    class Server(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True

    with Server(("127.0.0.1", 0), Handler) as bridge:
        host, port = bridge.server_address
        print(f"PULSE_SERVER={shlex.quote(server.pulse_server)}", flush=True)
        print(f"KELVANE_TEST_BRIDGE={shlex.quote(f'{host}:{port}')}", flush=True)
        try:
            bridge.serve_forever()
        finally:
            server.stop()


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "serve":
        sys.exit(f"usage: {sys.argv[0]} serve DIR")
    import signal

    def interrupt(*_):
        raise KeyboardInterrupt

    # SIGTERM ends serve_forever as Ctrl-C does, so the server is stopped on the way out.
    signal.signal(signal.SIGTERM, interrupt)
    try:
        serve(sys.argv[2])
    except KeyboardInterrupt:
        pass
    sys.exit(0)
