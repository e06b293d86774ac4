"""HTTP exchanges of the cloud client, each with an overall deadline.

The HTTP library applies a read time-out to every single read, so a server
that answers one byte at a time, just inside it, could hold a request for
hours. ``request`` bounds the whole exchange instead: connecting, the answer's
headers and its body together may take at most the connect and the read
time-out added up (20 s for a (10, 10) pair); past that the exchange is
dropped with ``requests.exceptions.ReadTimeout``, the same failure a silent
server gives. The body is streamed and collected here, so the returned
response holds it in full (``.content``, ``.json()``).

A gateway that cannot be reached at all (a host name that does not resolve,
a refused connection) fails with ``requests.exceptions.ConnectionError`` whose
message names the setting to check, ``ORVANE_GATEWAY_DOMAIN_NAME``.
"""
from __future__ import annotations

import os
import time

import requests

_CHUNK = 64 * 1024
GATEWAY_VARIABLE = "ORVANE_GATEWAY_DOMAIN_NAME"


class DeadlineExceeded(requests.exceptions.ReadTimeout):
    """The whole exchange took longer than its deadline."""


def _bound_next_read(raw, seconds: float) -> None:
    # The socket's own time-out caps each read; shorten it to what is left.
    sock = getattr(getattr(raw, "connection", None), "sock", None)
    if sock is not None:
        try:
            sock.settimeout(max(seconds, 0.001))
        except OSError:
            pass


def _read_some(raw) -> bytes:
    if hasattr(raw, "read1"):
        return raw.read1(_CHUNK, decode_content=True)
    return raw.read(1024, decode_content=True)  # older urllib3: no single-read call


def _as_request_error(exc: Exception, url: str) -> requests.exceptions.RequestException:
    """The requests failure that stands for a urllib3 failure while reading a body."""
    import urllib3.exceptions as u3

    if isinstance(exc, u3.ReadTimeoutError):
        return requests.exceptions.ReadTimeout(f"reading the answer from {url} timed out: {exc}")
    if isinstance(exc, u3.DecodeError):
        return requests.exceptions.ContentDecodingError(f"the answer from {url} cannot be decoded: {exc}")
    if isinstance(exc, u3.ProtocolError):
        return requests.exceptions.ChunkedEncodingError(f"the answer from {url} broke off: {exc}")
    return requests.exceptions.ConnectionError(f"reading the answer from {url} failed: {exc}")


def _unreachable(exc: requests.exceptions.ConnectionError, gateway: str) -> requests.exceptions.ConnectionError:
    text = str(exc)
    if "NameResolutionError" in text or "Name or service not known" in text or "getaddrinfo" in text:
        reason = "its host name does not resolve"
    elif "refused" in text.lower():
        reason = "the connection was refused"
    else:
        reason = "the connection failed"
    if os.environ.get(GATEWAY_VARIABLE):
        hint = f"check the environment variable {GATEWAY_VARIABLE}, which sets this address"
    else:
        hint = (f"set the environment variable {GATEWAY_VARIABLE} to your gateway's address "
                f"(scheme and host, e.g. https://gateway.example.com)")
    return type(exc)(f"cannot reach the cloud gateway at {gateway} ({reason}); {hint}",
                     request=exc.request, response=exc.response)


def request(method: str, url, timeout, gateway: str | None = None, **kwargs) -> requests.Response:
    """``requests.<method>(url, timeout=timeout, **kwargs)`` with the HTTP
    status checked and the whole body read within connect + read seconds.

    ``gateway``: the gateway's base address when ``url`` is one of its
    endpoints, so that an unreachable gateway names its setting.
    """
    connect, read = timeout
    deadline = time.monotonic() + connect + read
    try:
        response = getattr(requests, method)(url, timeout=timeout, stream=True, **kwargs)
    except requests.exceptions.ConnectionError as exc:
        if gateway is None or isinstance(exc, requests.exceptions.Timeout):
            raise
        raise _unreachable(exc, gateway) from exc
    try:
        response.raise_for_status()
        raw = response.raw
        chunks = []
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise DeadlineExceeded(f"the answer from {url} did not arrive within {connect + read:g} s "
                                       f"(its connect and read time-outs together)")
            _bound_next_read(raw, min(read, remaining))
            try:
                chunk = _read_some(raw)
            except Exception as exc:  # urllib3's failures, as requests would report them
                if isinstance(exc, requests.exceptions.RequestException):
                    raise
                raise _as_request_error(exc, url) from exc
            if not chunk:
                break
            chunks.append(chunk)
        response._content = b"".join(chunks)
        response._content_consumed = True
        return response
    finally:
        response.close()
