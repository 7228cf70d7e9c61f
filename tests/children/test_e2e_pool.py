#!/usr/bin/python3
# End-to-end test of the lookup pool in the real trelk: the external method
# starts its processes (fake_authent.py) at start-up without handing them any
# server descriptor, an AUTH check goes through a process and then through
# the answer cache, no password reaches the log, VRFY asks the processes,
# and an orderly stop sends every process "exit".
import base64
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "trelk_e2e"))
import trelk_harness as th  # noqa: E402

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_authent.py")


class Pool(th.TrelkTestCase):
    def pool_server(self, extra=()):
        srv = self.server()
        self.table = os.path.join(srv.tmp, "table.txt")
        self.asks = os.path.join(srv.tmp, "asks.log")
        with open(self.table, "w") as f:
            f.write("check joe Pa55w0rd\t+OK joe relay=\"true\"\n")
            f.write("lookup joe\t+OK joe /var/spool/joe\n")
            f.write("lookup ann@test.example\t+OK ann@test.example /var/spool/ann\n")
            f.write("*\t-ERR unknown {user}\n")
        srv.write_conf(list(extra) + ["authent_method external",
                        "authent_process /usr/bin/python3 %s %s %s" % (FAKE, self.table, self.asks),
                        "authent_number 2"])
        srv.start()
        return srv

    def read_asks(self):
        try:
            with open(self.asks) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_processes_checks_and_exit(self):
        srv = self.pool_server()
        th.wait_for(lambda: len([l for l in self.read_asks() if l.startswith("#start")]) == 2, 20)
        starts = [l for l in self.read_asks() if l.startswith("#start")]
        self.assertEqual(len(starts), 2)
        for l in starts:
            self.assertTrue(l.endswith(" -"), l)  # no descriptor above 2
        c = self.client(srv)
        c.reply()
        c.cmd("EHLO client.example")
        plain = base64.b64encode(b"\0joe@test.example\0Pa55w0rd").decode()
        first = c.cmd("AUTH PLAIN " + plain)
        c.close()
        c = self.client(srv)
        c.reply()
        c.cmd("EHLO client.example")
        second = c.cmd("AUTH PLAIN " + plain)
        self.assertTrue(first[0].startswith("235"), first)
        self.assertTrue(second[0].startswith("235"), second)
        # The second check came from the cache.
        self.assertEqual(self.read_asks().count("check joe Pa55w0rd"), 1)
        self.assertNotIn("Pa55w0rd", srv.log())
        c.close()
        srv.stop()
        th.wait_for(lambda: self.read_asks().count("exit") == 2, 10)
        self.assertEqual(self.read_asks().count("exit"), 2)

    def test_vrfy_asks_the_pool(self):
        # (configuration, command, reply, the ask the process got)
        cases = [
            ([], "VRFY joe", "250 <joe@test.example>", "lookup joe"),
            ([], "VRFY Nobody", "550 String does not match anything.", "lookup nobody"),
            (["authent_domain true"], "VRFY ann@test.example", "250 <ann@test.example>",
             "lookup ann@test.example"),
        ]
        for conf, cmd, want, ask in cases:
            with self.subTest(cmd=cmd):
                srv = self.pool_server(["fake_verify false"] + conf)
                c = self.client(srv)
                c.reply()
                c.cmd("HELO client.example")
                self.assertEqual(c.cmd(cmd), [want])
                self.assertIn(ask, self.read_asks())
                c.close()
                srv.stop()

if __name__ == "__main__":
    th.main()
