"""quilo --headless serving FTP on high loopback ports to curl, lftp and python3 ftplib:
logins (three wrong passwords close the connection), the read-only anonymous account,
passive and active downloads of a 40 MiB random file byte for byte, uploads (STOR, APPE,
REST, STOU), listings of 2,000 files, directory and rename commands, SITE CHMOD in the next
LIST, paths that stay inside the root, refused PORT targets, no password in the log or on
standard error, and a stop in the middle of a transfer."""
import ftplib
import hashlib
import io
import os
import random
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from quilo_harness import Quilo, free_listen_port

USER, PASSWORD = "bob", "Sec-Pw_7731"
BIG = 40 << 20


def data_range():
    low = random.randint(20000, 28000)
    return low, low + 400


def ftp_settings(root, port):
    low, high = data_range()
    return {
        "QUILO": {"QUILO_Services": 0x40},
        "FTP": {
            "FTP_LocalIP": "127.0.0.1",
            "FTP_Port": port,
            "FTP_LowestDataPort": low,
            "FTP_HighestDataPort": high,
            "FTP_Anonymous": 1,
            "FTP_Usr1Name": USER,
            "FTP_Usr1Pass": PASSWORD,
            "FTP_AnonymousRootDirectory": os.path.join(root, "pub"),
            "FTP_RegiteredRootDirectory": os.path.join(root, "priv"),
        },
    }


def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def start_ftp(tmp):
    port = free_listen_port()
    q = Quilo(settings=ftp_settings(tmp, port))
    q.start()
    q.wait_log(r"FTP  Inf: Accepting incoming connections", timeout=20)
    q.ftp_port = port
    return q


def run(cmd, timeout=120):
    return subprocess.run(cmd, capture_output=True, timeout=timeout)


class FtpClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quilo-ftp-")
        pub = os.path.join(cls.tmp, "pub")
        priv = os.path.join(cls.tmp, "priv")
        os.makedirs(os.path.join(priv, "many"))
        os.makedirs(pub)
        cls.big = os.path.join(priv, "big.bin")
        with open(cls.big, "wb") as f:
            f.write(os.urandom(BIG))
        shutil.copy(cls.big, os.path.join(pub, "big.bin"))
        for i in range(2000):
            with open(os.path.join(priv, "many", "f%04d.txt" % i), "wb") as f:
                f.write(b"x" * (i % 7))
        with open(os.path.join(cls.tmp, "secret.txt"), "wb") as f:
            f.write(b"outside the root")
        cls.q = start_ftp(cls.tmp)
        cls.port = cls.q.ftp_port
        cls.url = "ftp://127.0.0.1:%d" % cls.port

    @classmethod
    def tearDownClass(cls):
        cls.q.stop()
        shutil.rmtree(cls.q.tmp, ignore_errors=True)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def ftp(self, user=USER, password=PASSWORD, passive=True):
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.port, timeout=30)
        f.login(user, password)
        f.set_pasv(passive)
        self.addCleanup(f.close)
        return f

    def out(self, name):
        return os.path.join(self.q.tmp, name)

    # ---- logins ----

    def test_login_right_and_three_wrong_passwords_close(self):
        self.assertEqual(self.ftp().pwd(), "/")
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.port, timeout=10)
        self.addCleanup(f.close)
        self.assertTrue(f.sendcmd("USER " + USER).startswith("331"))
        for _ in range(2):
            with self.assertRaises(ftplib.error_perm) as e:
                f.sendcmd("PASS wrong")
            self.assertEqual(str(e.exception), "530 Login or password incorrect!")
        with self.assertRaises(EOFError):
            f.sendcmd("PASS wrong")
        r = run(["curl", "-sS", "-u", USER + ":nope", self.url + "/big.bin", "-o", "/dev/null"])
        self.assertEqual(r.returncode, 67, r.stderr)  # login denied
        self.q.wait_log(r"FTP  Warn: Too many pass tries for \(127\.0\.0\.1\)")

    def test_anonymous_is_read_only(self):
        f = self.ftp("anonymous", "guest@")
        self.assertIn("big.bin", f.nlst())
        with self.assertRaises(ftplib.error_perm) as e:
            f.storbinary("STOR up.bin", io.BytesIO(b"data"))
        self.assertEqual(str(e.exception), "550 Permission denied.")
        with self.assertRaises(ftplib.error_perm):
            f.mkd("newdir")
        src = self.out("up.txt")
        with open(src, "wb") as fh:
            fh.write(b"upload")
        r = run(["curl", "-sS", "-T", src, self.url + "/up.txt"])
        self.assertNotEqual(r.returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "pub", "up.txt")))

    # ---- downloads ----

    def test_passive_and_active_downloads_are_exact(self):
        want = sha(self.big)
        cases = [
            ("curl passive", ["curl", "-sS", "-u", "%s:%s" % (USER, PASSWORD), self.url + "/big.bin"]),
            ("curl active", ["curl", "-sS", "-P", "127.0.0.1", "-u", "%s:%s" % (USER, PASSWORD),
                             self.url + "/big.bin"]),
            ("curl anonymous", ["curl", "-sS", self.url + "/big.bin"]),
        ]
        for name, cmd in cases:
            with self.subTest(name):
                dst = self.out("dl-%s.bin" % name.replace(" ", "-"))
                r = run(cmd + ["-o", dst])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(sha(dst), want)
                os.unlink(dst)
        for mode in ("on", "off"):
            with self.subTest("lftp passive " + mode):
                dst = self.out("lftp-%s.bin" % mode)
                r = run(["lftp", "-e", "set ftp:passive-mode %s; set net:max-retries 1; get big.bin -o %s; bye"
                         % (mode, dst), "-u", "%s,%s" % (USER, PASSWORD), self.url])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(sha(dst), want)
                os.unlink(dst)
        for passive in (True, False):
            with self.subTest("ftplib passive %s" % passive):
                h = hashlib.sha256()
                self.ftp(passive=passive).retrbinary("RETR big.bin", h.update, blocksize=1 << 20)
                self.assertEqual(h.hexdigest(), want)

    def test_restart_offset_download(self):
        with open(self.big, "rb") as f:
            f.seek(BIG - 1000)
            tail = f.read()
        got = bytearray()
        self.ftp().retrbinary("RETR big.bin", got.extend, rest=BIG - 1000)
        self.assertEqual(bytes(got), tail)
        dst = self.out("cont.bin")
        with open(self.big, "rb") as f, open(dst, "wb") as o:
            o.write(f.read(BIG // 2))
        r = run(["curl", "-sS", "-C", "-", "-u", "%s:%s" % (USER, PASSWORD), self.url + "/big.bin",
                 "-o", dst])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha(dst), sha(self.big))

    # ---- uploads ----

    def test_stor_appe_rest_stou(self):
        f = self.ftp()
        priv = os.path.join(self.tmp, "priv")
        f.storbinary("STOR up/../upload.bin", io.BytesIO(b"A" * 100000))
        f.storbinary("APPE upload.bin", io.BytesIO(b"B" * 50))
        f.storbinary("STOR upload.bin", io.BytesIO(b"CC"), rest=99999)
        with open(os.path.join(priv, "upload.bin"), "rb") as fh:
            self.assertEqual(fh.read(), b"A" * 99999 + b"CC" + b"B" * 49)
        conn, _ = f.ntransfercmd("STOU")
        conn.sendall(b"unique")
        conn.close()
        f.voidresp()
        uniques = [n for n in os.listdir(priv) if n.startswith("file.")]
        self.assertEqual(len(uniques), 1)
        self.q.wait_log(r">  150 FILE: %s" % uniques[0].replace(".", r"\."))
        src = self.out("curl-up.bin")
        with open(src, "wb") as fh:
            fh.write(os.urandom(3 << 20))
        r = run(["curl", "-sS", "-u", "%s:%s" % (USER, PASSWORD), "-T", src, self.url + "/curl-up.bin"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha(os.path.join(priv, "curl-up.bin")), sha(src))
        r = run(["lftp", "-e", "set ftp:passive-mode off; put %s -o lftp-up.bin; bye" % src, "-u",
                 "%s,%s" % (USER, PASSWORD), self.url])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha(os.path.join(priv, "lftp-up.bin")), sha(src))

    # ---- listings ----

    def test_list_and_nlst_of_2000_files(self):
        f = self.ftp()
        names = f.nlst("many")
        self.assertEqual(len(names), 2000)
        self.assertEqual(names[0], "f0000.txt")
        lines = []
        f.retrlines("LIST many", lines.append)
        self.assertEqual(len(lines), 2000)
        self.assertRegex(lines[3], r"^-rw-rw-rw- 1 user group +3 \w{3} [ \d]\d (\d\d:\d\d| \d{4}) f0003\.txt$")
        r = run(["curl", "-sS", "-u", "%s:%s" % (USER, PASSWORD), self.url + "/many/"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout.splitlines()), 2000)
        r = run(["lftp", "-e", "cls -1 many; bye", "-u", "%s,%s" % (USER, PASSWORD), self.url])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout.splitlines()), 2000)

    def test_directories_delete_and_rename(self):
        f = self.ftp()
        priv = os.path.join(self.tmp, "priv")
        self.assertEqual(f.sendcmd("MKD work"), "250 MKD command successful.")
        f.storbinary("STOR work/a.txt", io.BytesIO(b"a"))
        self.assertEqual(f.sendcmd("RNFR work/a.txt"),
                         "350 File or directory exists, ready for destination name.")
        self.assertEqual(f.sendcmd("RNTO work/b.txt"), "250 Rename successful.")
        self.assertTrue(os.path.exists(os.path.join(priv, "work", "b.txt")))
        with self.assertRaises(ftplib.error_temp):
            f.rmd("work")
        self.assertEqual(f.delete("WORK/B.TXT"), "250 DELE command successful.")
        self.assertEqual(f.sendcmd("RMD work"), "250 Directory deleted successfully.")
        self.assertFalse(os.path.exists(os.path.join(priv, "work")))
        r = run(["lftp", "-e", "mkdir lf; mv lf lf2; rmdir lf2; bye", "-u", "%s,%s" % (USER, PASSWORD),
                 self.url])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(os.path.join(priv, "lf2")))

    def test_site_chmod_shows_in_the_next_list(self):
        f = self.ftp()
        f.storbinary("STOR mode.txt", io.BytesIO(b"m"))
        for mode, shown in (("755", "-rwxr-xr-x"), ("4755", "-rwsr-xr-x"), ("640", "-rw-r-----")):
            with self.subTest(mode):
                self.assertEqual(f.sendcmd("SITE CHMOD %s mode.txt" % mode), "200 SITE CHMOD Successful.")
                lines = []
                f.retrlines("LIST", lines.append)
                line = [l for l in lines if l.endswith(" mode.txt")]
                self.assertEqual(len(line), 1, lines)
                self.assertTrue(line[0].startswith(shown + " "), line[0])

    # ---- confinement and bounce ----

    def test_paths_stay_inside_the_root(self):
        f = self.ftp()
        with self.assertRaises(ftplib.error_perm) as e:
            f.retrbinary("RETR ../secret.txt", lambda b: None)
        self.assertEqual(str(e.exception), "550 File not found.")
        self.assertEqual(f.sendcmd("CWD ../.."), "250 CWD command successful.")
        self.assertEqual(f.pwd(), "/")
        self.assertIn("big.bin", f.nlst())
        r = run(["curl", "-sS", "--path-as-is", "-u", "%s:%s" % (USER, PASSWORD),
                 self.url + "/../secret.txt"])
        self.assertNotIn(b"outside the root", r.stdout)

    def test_port_to_another_address_or_a_privileged_port_is_refused(self):
        f = self.ftp()
        for arg in ("127,0,0,2,117,48", "127,0,0,1,0,21", "10,0,0,1,117,48"):
            with self.subTest(arg):
                with self.assertRaises(ftplib.error_perm) as e:
                    f.sendcmd("PORT " + arg)
                self.assertEqual(str(e.exception), "501 Syntax error in arguments.")
        with self.assertRaises(ftplib.error_perm):
            f.sendcmd("EPRT |1|127.0.0.1|21|")

    def test_password_never_logged(self):
        self.ftp().pwd()
        self.q.wait_log(r"Received from \[\(Not logged in\)\] \(127\.0\.0\.1\)>  PASS \*\*\*\*")
        self.q.wait_log(r"New user created; Name:\[%s\] Password:\[\*\*\*\*\]" % USER)
        self.assertNotIn(PASSWORD, self.q.log_text())
        self.assertNotIn(PASSWORD, self.q.stderr())


class FtpStop(unittest.TestCase):
    def test_stop_during_a_transfer(self):
        tmp = tempfile.mkdtemp(prefix="quilo-ftp-stop-")
        self.addCleanup(shutil.rmtree, tmp, True)
        os.makedirs(os.path.join(tmp, "pub"))
        os.makedirs(os.path.join(tmp, "priv"))
        with open(os.path.join(tmp, "priv", "big.bin"), "wb") as f:
            f.truncate(256 << 20)
        q = start_ftp(tmp)
        self.addCleanup(shutil.rmtree, q.tmp, True)
        try:
            f = ftplib.FTP()
            f.connect("127.0.0.1", q.ftp_port, timeout=30)
            f.login(USER, PASSWORD)
            conn = f.transfercmd("RETR big.bin")
            conn.recv(65536)  # the transfer runs; the client stops reading
            time.sleep(0.5)
            start = time.time()
            code = q.stop(timeout=15)
            self.assertEqual(code, 0)
            self.assertLess(time.time() - start, 10)
            got = 0
            conn.settimeout(10)
            try:
                while True:
                    b = conn.recv(1 << 20)
                    if not b:
                        break
                    got += len(b)
            except (ConnectionResetError, socket.timeout):
                pass
            self.assertLess(got, 256 << 20)
            conn.close()
            f.close()
        finally:
            q.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
