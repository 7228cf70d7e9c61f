"""An aiosmtpd sink on 127.0.2.x for the list server's replies, digests
and file answers: each accepted mail is kept with its envelope and parsed
with email. With `fail` set it refuses MAIL FROM with a 451 reply, so the
sender has to keep what it could not deliver."""

import email
import email.policy
import threading
import time

from aiosmtpd.controller import Controller

ADDR = "127.0.2.1"


class Mail:
    def __init__(self, sender, rcpts, content):
        self.sender = (sender or "").strip("<>")
        self.rcpts = rcpts
        content = content.replace(b"\r\n", b"\n")
        self.raw = content.decode("latin-1")
        self.msg = email.message_from_bytes(content, policy=email.policy.compat32)

    @property
    def subject(self):
        return (self.msg["Subject"] or "").strip()

    def body_lines(self):
        payload = self.msg.get_payload()
        text = payload if isinstance(payload, str) else ""
        return text.split("\n")


class _Handler:
    def __init__(self, sink):
        self.sink = sink

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if self.sink.fail:
            return "451 4.3.0 try again later"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.sink.lock:
            self.sink.mails.append(Mail(envelope.mail_from, list(envelope.rcpt_tos), envelope.content))
        return "250 OK"


class Sink:
    def __init__(self, port):
        self.port = port
        self.fail = False
        self.lock = threading.Lock()
        self.mails = []
        self.controller = Controller(_Handler(self), hostname=ADDR, port=port)
        self.controller.start()

    @property
    def host(self):
        return "%s:%d" % (ADDR, self.port)

    def close(self):
        self.controller.stop()

    def count(self):
        with self.lock:
            return len(self.mails)

    def since(self, n):
        with self.lock:
            return list(self.mails[n:])

    def wait(self, pred, timeout=30):
        end = time.time() + timeout
        while time.time() < end:
            with self.lock:
                got = [m for m in self.mails if pred(m)]
            if got:
                return got
            time.sleep(0.1)
        return []
