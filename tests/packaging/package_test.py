#!/usr/bin/env python3
"""The Debian package of tarn-agent, built by CPack from a build tree.

Usage: package_test.py BUILD_DIR [CPACK]

Builds the package from the binaries already in BUILD_DIR (no new build),
then checks what an operator relies on: the files and their modes, the
conffiles, the maintainer scripts (postinst run against stub commands), the
systemd units (they parse, they are hardened, and each one's configuration
exists and writes only where the unit lets it), and that every shipped
configuration is accepted by the shipped program. Exits 77 (skipped) when
dpkg-deb is not installed.
"""
import glob
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR = ""
CPACK = "cpack"

# Every file of the package with its mode; nothing else may be in it.
EXPECTED_FILES = {
    "/usr/bin/tarn-agent": "-rwxr-xr-x",
    "/usr/bin/lum_emulator": "-rwxr-xr-x",
    "/usr/bin/source_emulator": "-rwxr-xr-x",
    "/usr/bin/control_plane_emulator": "-rwxr-xr-x",
    # Configurations hold secrets: not world-readable (postinst: root:tarn).
    "/etc/tarn/agent.conf": "-rw-r-----",
    "/etc/tarn/master/agent.conf": "-rw-r-----",
    "/etc/tarn/worker-1/agent.conf": "-rw-r-----",
    "/lib/systemd/system/tarn-agent.service": "-rw-r--r--",
    "/lib/systemd/system/tarn-master.service": "-rw-r--r--",
    "/lib/systemd/system/tarn-worker@.service": "-rw-r--r--",
    "/usr/share/doc/tarn-agent/README.md": "-rw-r--r--",
    "/usr/share/doc/tarn-agent/examples/agent.conf": "-rw-r--r--",
}

# unit, instance for a template, the configuration's Type and MixWoker.
UNITS = [
    ("tarn-agent.service", None, "agent", "true"),
    ("tarn-master.service", None, "agent", "false"),
    ("tarn-worker@.service", "1", "worker", None),
]

UNIT_SETTINGS = {
    "NoNewPrivileges": "yes", "ProtectSystem": "strict", "ProtectHome": "yes",
    "PrivateTmp": "yes", "PrivateDevices": "yes", "ProtectKernelTunables": "yes",
    "ProtectKernelModules": "yes", "ProtectControlGroups": "yes",
    "RestrictAddressFamilies": "AF_INET AF_INET6 AF_UNIX", "LockPersonality": "yes",
    "MemoryDenyWriteExecute": "yes", "RestrictRealtime": "yes", "RestrictSUIDSGID": "yes",
    "SystemCallArchitectures": "native", "CapabilityBoundingSet": "", "User": "tarn",
    # The agent ends with status 1 after every shutdown: a clean stop, while
    # an exit systemd did not ask for (a start-up failure) is restarted.
    "Restart": "on-failure", "SuccessExitStatus": "1", "RestartForceExitStatus": "1",
}


def read(path):
    with open(path) as f:
        return f.read()


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def unit_settings(path):
    """Key -> list of values of a unit file (later lines append)."""
    out = {}
    for line in read(path).splitlines():
        line = line.strip()
        if not line or line[0] in "#;[":
            continue
        key, _, value = line.partition("=")
        out.setdefault(key.strip(), []).append(value.strip())
    return out


def conf_value(path, section, key):
    """A key's value in an agent.conf (sections and keys without case)."""
    current = None
    for line in read(path).splitlines():
        line = line.strip()
        if not line or line[0] in ";#":
            continue
        if line.startswith("["):
            current = line.strip("[]").lower()
        elif current == section.lower() and "=" in line:
            k, _, v = line.partition("=")
            if k.strip().lower() == key.lower():
                return v.strip().strip('"')
    return None


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tarn-package-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        out = os.path.join(cls.tmp, "out")
        r = run([CPACK, "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                 "-B", out])
        if r.returncode != 0:
            raise AssertionError(f"cpack failed:\n{r.stdout}\n{r.stderr}")
        debs = glob.glob(os.path.join(out, "*.deb"))
        if len(debs) != 1:
            raise AssertionError(f"expected one .deb in {out}, found {debs}")
        cls.deb = debs[0]
        cls.root = os.path.join(cls.tmp, "root")
        cls.control = os.path.join(cls.tmp, "control")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)
        subprocess.run(["dpkg-deb", "-e", cls.deb, cls.control], check=True)
        cls.listing = {}  # path -> (mode, owner)
        for line in run(["dpkg-deb", "-c", cls.deb]).stdout.splitlines():
            fields = line.split(None, 5)
            cls.listing[fields[5].lstrip(".").rstrip("/") or "/"] = (fields[0], fields[1])

    def test_files_modes_and_nothing_else(self):
        files = {p: m for p, (m, _) in self.listing.items() if not m.startswith("d")}
        self.assertEqual(set(files), set(EXPECTED_FILES))
        for path, mode in EXPECTED_FILES.items():
            with self.subTest(path=path):
                self.assertEqual(files[path], mode)
        for path, (_, owner) in self.listing.items():
            self.assertEqual(owner, "root/root", path)

    def test_control_fields_and_conffiles(self):
        fields = run(["dpkg-deb", "-f", self.deb, "Package", "Depends"]).stdout
        self.assertIn("Package: tarn-agent", fields)
        # adduser for postinst; the libraries from the binaries themselves.
        for dep in ("adduser", "libcurl4", "libssl3"):
            self.assertRegex(fields, rf"Depends:.*\b{dep}\b")
        conffiles = read(os.path.join(self.control, "conffiles")).split()
        etc = [p for p, (m, _) in self.listing.items()
               if p.startswith("/etc/") and not m.startswith("d")]
        self.assertEqual(sorted(conffiles), sorted(etc))
        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script=script):
                path = os.path.join(self.control, script)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o755)
                self.assertEqual(run(["sh", "-n", path]).returncode, 0)

    def run_postinst(self, existing_user, overridden):
        """postinst configure with stub commands; returns the calls made."""
        stubs = tempfile.mkdtemp(dir=self.tmp)
        calls = os.path.join(stubs, "calls")
        rules = {
            "getent": "exit 0" if existing_user else "exit 2",
            "dpkg-statoverride": ' '.join(
                [f'[ "$2" = "{p}" ] && exit 0;' for p in overridden]) + " exit 1",
        }
        for name in ("getent", "addgroup", "adduser", "chown", "chmod", "dpkg-statoverride",
                     "systemctl"):
            path = os.path.join(stubs, name)
            with open(path, "w") as f:
                f.write(f'#!/bin/sh\necho "{name} $*" >> "{calls}"\n{rules.get(name, "exit 0")}\n')
            os.chmod(path, 0o755)
        # The conffiles are looked up on this machine's /etc: point them at the package.
        script = read(os.path.join(self.control, "postinst")).replace(
            "/etc/tarn/", self.root + "/etc/tarn/")
        r = subprocess.run(["sh", "-c", script, "postinst", "configure"], capture_output=True,
                           text=True, env=dict(os.environ, PATH=f"{stubs}:/usr/bin:/bin"))
        self.assertEqual(r.returncode, 0, r.stderr)
        return read(calls).splitlines() if os.path.exists(calls) else []

    def test_postinst_creates_user_and_protects_configurations(self):
        confs = [self.root + p for p in EXPECTED_FILES if p.startswith("/etc/")]
        calls = self.run_postinst(existing_user=False, overridden=[])
        self.assertIn("addgroup --system --quiet tarn", calls)
        adduser = [c for c in calls if c.startswith("adduser ")]
        self.assertEqual(len(adduser), 1)
        for flag in ("--system", "--ingroup tarn", "--home /var/lib/tarn",
                     "--shell /usr/sbin/nologin"):
            self.assertIn(flag, adduser[0])
        self.assertTrue(adduser[0].endswith(" tarn"))
        for conf in confs:
            self.assertIn(f"chown root:tarn {conf}", calls)
            self.assertIn(f"chmod 0640 {conf}", calls)

        # Upgrade: the user exists and the administrator overrode one file.
        calls = self.run_postinst(existing_user=True, overridden=[confs[0]])
        self.assertFalse([c for c in calls if c.startswith(("adduser", "addgroup"))], calls)
        self.assertNotIn(f"chown root:tarn {confs[0]}", calls)
        self.assertIn(f"chown root:tarn {confs[1]}", calls)

    def unit_path(self, unit):
        return os.path.join(self.root, "lib/systemd/system", unit)

    def test_units_hardened_and_match_their_configuration(self):
        for unit, instance, role, mix in UNITS:
            with self.subTest(unit=unit):
                s = unit_settings(self.unit_path(unit))
                for key, value in UNIT_SETTINGS.items():
                    self.assertIn(value, s.get(key, []), key)
                exec_start = s["ExecStart"][0].replace("%i", instance or "")
                m = re.fullmatch(r"/usr/bin/tarn-agent -c (\S+)", exec_start)
                self.assertIsNotNone(m, exec_start)
                conf = self.root + m.group(1) + "/agent.conf"
                self.assertTrue(os.path.isfile(conf), conf)
                self.assertEqual(conf_value(conf, "Agent", "Type"), role)
                if mix is not None:
                    self.assertEqual(conf_value(conf, "Agent", "MixWoker"), mix)
                # ProtectSystem=strict: the program writes only to its own directories.
                logs = "/var/log/" + s["LogsDirectory"][0]
                self.assertTrue(conf_value(conf, "Log", "LogPath").startswith(logs), conf)
                if role == "agent":
                    state = "/var/lib/" + s["StateDirectory"][0]
                    self.assertTrue(conf_value(conf, "Agent", "DataPath").startswith(state))

    def test_units_parse(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze not installed")
        # Verify in the package's root, with this machine's own units beside ours
        # (targets the units are ordered against).
        units_dir = os.path.join(self.root, "lib/systemd/system")
        names = []
        for unit, instance, _, _ in UNITS:
            name = unit.replace("@.", f"@{instance}.") if instance else unit
            if name != unit:
                shutil.copy(self.unit_path(unit), os.path.join(units_dir, name))
            names.append(name)
        for host_unit in glob.glob("/lib/systemd/system/*"):
            target = os.path.join(units_dir, os.path.basename(host_unit))
            if not os.path.lexists(target) and os.path.isfile(host_unit):
                shutil.copy(host_unit, target)
        for name in names:
            with self.subTest(unit=name):
                r = run(["systemd-analyze", "verify", "--man=no", f"--root={self.root}",
                         os.path.join(units_dir, name)])
                # A bad value is only a warning: any output is a failure.
                self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
                # Exposure 0 (locked down) to 10 (none): stay at 2 or below.
                r = run(["systemd-analyze", "security", "--offline=true", f"--root={self.root}",
                         "--threshold=20", "--no-pager", name])
                self.assertEqual(r.returncode, 0, r.stdout[-600:])

    def test_shipped_configurations_start(self):
        """Each configuration passes reading and checking, and the program gets
        as far as contacting the (absent) control plane or master."""
        port = closed_port()
        cases = [("etc/tarn", "agent static variable init err"),
                 ("etc/tarn/master", "agent static variable init err"),
                 ("etc/tarn/worker-1", "agent-worker init failed")]
        procs = []
        for rel, _ in cases:
            conf_dir = os.path.join(self.tmp, "conf", rel)
            os.makedirs(conf_dir)
            text = read(os.path.join(self.root, rel, "agent.conf"))
            text = text.replace("/var/log/tarn", os.path.join(self.tmp, "log"))
            text = text.replace("/var/lib/tarn", os.path.join(self.tmp, "lib"))
            text = re.sub(r"(?m)^Host =.*$", f"Host = 127.0.0.1:{port}", text)
            text = re.sub(r"(?m)^RPCServerListenPort = .*$", f"RPCServerListenPort = {port}",
                          text)
            with open(os.path.join(conf_dir, "agent.conf"), "w") as f:
                f.write(text)
            procs.append(subprocess.Popen(
                [os.path.join(self.root, "usr/bin/tarn-agent"), "-c", conf_dir],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
        for (rel, expected), p in zip(cases, procs):
            with self.subTest(conf=rel):
                out, _ = p.communicate(timeout=60)
                self.assertNotIn("loadConfigure", out)
                self.assertNotIn("check configure", out)
                self.assertNotIn("conf.Init", out)
                self.assertIn(expected, out)
                self.assertEqual(p.returncode, 1)


if __name__ == "__main__":
    if not shutil.which("dpkg-deb"):
        print("dpkg-deb not installed: skipped")
        sys.exit(77)
    BUILD_DIR = os.path.abspath(sys.argv[1])
    if len(sys.argv) > 2:
        CPACK = sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
