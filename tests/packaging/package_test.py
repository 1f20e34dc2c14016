#!/usr/bin/env python3
"""The Debian packages tarn-agent and tarn-tools, built by CPack from a build tree.

Usage: package_test.py BUILD_DIR [CPACK]

Builds the packages from the binaries already in BUILD_DIR (no new build),
then checks what an operator relies on: the files and their modes (the
emulators only in tarn-tools), the conffiles, the maintainer scripts (postinst
run against stub commands), the systemd units (they parse, they are hardened
and bounded, and each one's configuration exists and writes only where the
unit lets it), that `tarn-agent -t` refuses every shipped configuration while
its placeholders are in it and accepts it once they are replaced, and that
each one then starts. Exits 77 (skipped) when dpkg-deb is not installed.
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

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Every file of each package with its mode; nothing else may be in them.
TOOLS_FILES = {
    "/usr/bin/lum_emulator": "-rwxr-xr-x",
    "/usr/bin/source_emulator": "-rwxr-xr-x",
    "/usr/bin/control_plane_emulator": "-rwxr-xr-x",
}
EXPECTED_FILES = {
    "/usr/bin/tarn-agent": "-rwxr-xr-x",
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
    # No core file holds the keys; created files are private anyway.
    "LimitCORE": "0", "UMask": "0077",
}
# Present in every unit with some value.
UNIT_BOUNDS = ("MemoryMax", "TasksMax")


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


def listing(deb):
    """path -> (mode, owner) of a package's contents."""
    out = {}
    for line in run(["dpkg-deb", "-c", deb]).stdout.splitlines():
        fields = line.split(None, 5)
        out[fields[5].lstrip(".").rstrip("/") or "/"] = (fields[0], fields[1])
    return out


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
        debs = sorted(os.path.basename(d) for d in glob.glob(os.path.join(out, "*.deb")))
        names = [d.split("_")[0] for d in debs]
        if names != ["tarn-agent", "tarn-tools"]:
            raise AssertionError(f"expected tarn-agent and tarn-tools in {out}, found {debs}")
        cls.deb, cls.tools_deb = (os.path.join(out, d) for d in debs)
        cls.root = os.path.join(cls.tmp, "root")
        cls.control = os.path.join(cls.tmp, "control")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)
        subprocess.run(["dpkg-deb", "-e", cls.deb, cls.control], check=True)
        cls.listing = listing(cls.deb)
        cls.tools_listing = listing(cls.tools_deb)

    def test_files_modes_and_nothing_else(self):
        for deb, contents, expected in ((self.deb, self.listing, EXPECTED_FILES),
                                        (self.tools_deb, self.tools_listing, TOOLS_FILES)):
            files = {p: m for p, (m, _) in contents.items() if not m.startswith("d")}
            self.assertEqual(set(files), set(expected), deb)
            for path, mode in expected.items():
                with self.subTest(path=path):
                    self.assertEqual(files[path], mode)
            for path, (_, owner) in contents.items():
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
        # The emulators' package: its own libraries, no user, no conffiles.
        fields = run(["dpkg-deb", "-f", self.tools_deb, "Package", "Depends"]).stdout
        self.assertIn("Package: tarn-tools", fields)
        self.assertNotRegex(fields, r"\b(adduser|tarn-agent)\b")
        tools_control = os.path.join(self.tmp, "tools-control")
        subprocess.run(["dpkg-deb", "-e", self.tools_deb, tools_control], check=True)
        self.assertFalse(set(os.listdir(tools_control)) & {"conffiles", "postinst", "prerm"})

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
                for key in UNIT_BOUNDS:
                    self.assertRegex(s.get(key, [""])[-1], r"^[0-9]+[KMGT]?$", key)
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

    def shipped_conf(self, rel, name, port, replace_placeholders):
        """A copy of a shipped configuration in a directory of its own, its
        paths moved under the test's directory, its control plane and master
        on port; with replace_placeholders, secrets and a key file of ours."""
        conf_dir = os.path.join(self.tmp, name, rel)
        os.makedirs(conf_dir)
        text = read(os.path.join(self.root, rel, "agent.conf"))
        text = text.replace("/var/log/tarn", os.path.join(self.tmp, name, "log"))
        text = text.replace("/var/lib/tarn", os.path.join(self.tmp, name, "lib"))
        text = re.sub(r"(?m)^Host =.*$", f"Host = http://127.0.0.1:{port}", text)
        text = re.sub(r"(?m)^RPCServerListenPort = .*$", f"RPCServerListenPort = {port}", text)
        key = os.path.join(self.tmp, name, "worker_key.pem")
        text = text.replace("/etc/tarn/worker_key.pem", key)
        if replace_placeholders:
            shutil.copy(os.path.join(SOURCE_DIR, "examples/demo/worker_key.pem"), key)
            os.chmod(key, 0o600)
            text = re.sub(r'"replace-with-[^"]*"', lambda _: '"' + os.urandom(24).hex() + '"', text)
        with open(os.path.join(conf_dir, "agent.conf"), "w") as f:
            f.write(text)
        return conf_dir

    def test_check_refuses_placeholders_until_replaced(self):
        """tarn-agent -t names every placeholder (and the missing key file of
        a worker) of each shipped configuration, and accepts it once they are
        replaced; it creates nothing."""
        agent = os.path.join(self.root, "usr/bin/tarn-agent")
        port = closed_port()
        cases = [("etc/tarn", ["AccessKeyID", "SecretAccessKey", "SecurityToken", "PrivateKeyFile"]),
                 ("etc/tarn/master", ["AccessKeyID", "SecretAccessKey", "SecurityToken"]),
                 ("etc/tarn/worker-1", ["SecurityToken", "PrivateKeyFile"])]
        for rel, keys in cases:
            with self.subTest(conf=rel):
                shipped = self.shipped_conf(rel, "check-shipped", port, False)
                r = run([agent, "-t", "-c", shipped], timeout=30)
                self.assertEqual(r.returncode, 1, r.stdout)
                for key in keys:
                    self.assertIn(f'"{key}"', r.stdout)
                self.assertIn(f"{len(keys)} problem(s)", r.stdout)
                replaced = self.shipped_conf(rel, "check-replaced", port, True)
                r = run([agent, "-t", "-c", replaced], timeout=30)
                self.assertEqual((r.returncode, r.stderr), (0, ""), r.stdout)
                self.assertIn("configuration OK", r.stdout)
                self.assertNotIn("WARNING", r.stdout)
        for name in ("check-shipped", "check-replaced"):
            self.assertFalse(os.path.exists(os.path.join(self.tmp, name, "log")))
            self.assertFalse(os.path.exists(os.path.join(self.tmp, name, "lib")))

    def test_shipped_configurations_start(self):
        """Each configuration, its placeholders replaced, passes reading and
        checking, and the program gets as far as contacting the (absent)
        control plane or master."""
        port = closed_port()
        cases = [("etc/tarn", "agent static variable init err"),
                 ("etc/tarn/master", "agent static variable init err"),
                 ("etc/tarn/worker-1", "agent-worker init failed")]
        procs = []
        for rel, _ in cases:
            conf_dir = self.shipped_conf(rel, "start", port, True)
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
