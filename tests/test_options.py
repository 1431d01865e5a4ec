"""Options of ui-server through the real binary: the command line, the
environment (current and legacy names), the configuration file, the usage
text, the generated configuration and the checks at start.

-generate-config shows the values after all sources without starting a
server, so most tests read the resolved options from it.
"""
import os
import re
import tempfile

import pytest

import support

OPTIONS_IN_LIST_ORDER = [
    "http-host", "http-port", "tls", "cert", "key", "trusted-proxy-cidrs", "trusted-origins", "hsts",
    "csp", "x-frame-options", "read-timeout", "write-timeout", "request-log", "static-path",
    "index-file", "compress", "cache", "api-hosts", "api-tls-allow-insecure", "secure-cookies",
    "cookie-domain", "browser-security-exclusions", "sso-org-hosts", "enable-nats", "https-port",
    "base-dir", "certificates", "nats-server", "nats-token", "nats-ca", "nats-client-cert",
    "nats-client-key", "nats-insecure-tls", "nats-timeout", "nats-reconnect-time",
    "nats-ping-interval", "nats-ping-outs", "compile-timeout", "user", "group", "log",
    "log-timestamp", "version", "config", "generate-config",
]
DEFAULT_CSP = ("default-src 'self'; font-src 'self' data:; script-src 'self' 'unsafe-eval'; "
               "connect-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline';"
               "base-uri 'self';form-action 'self'")
HEADER = ("# Arguments that supports override via API will have highest precedence,\n"
          "# then arguments given to the binary followed by environment variables and last from "
          "the configuration file.\n")


def generated(args=(), env=None):
    """Runs -generate-config; returns (values by name in order, stdout)."""
    p = support.run(["-generate-config"] + list(args), env=env)
    assert p.returncode == 0, p.stderr
    assert p.stderr == ""
    values = {}
    for line in p.stdout.splitlines():
        m = re.match(r"^([a-z-]+) = (.*)$", line)
        if m:
            values[m.group(1)] = m.group(2)
    return values, p.stdout


@pytest.fixture
def ini_file():
    paths = []

    def make(content):
        fd, path = tempfile.mkstemp(suffix=".ini")
        with os.fdopen(fd, "w") as f:
            f.write(content)
        os.chmod(path, 0o644)
        paths.append(path)
        return path

    yield make
    for p in paths:
        os.unlink(p)


def test_help_lists_every_option_by_name():
    p = support.run(["-h"])
    assert p.returncode == 0
    assert p.stdout == ""
    usage = p.stderr
    assert usage.startswith("Usage of %s:\n" % support.BIN)
    names = re.findall(r"^  -([a-z-]+)", usage, re.M)
    assert names == sorted(OPTIONS_IN_LIST_ORDER)
    # Every entry ends with its environment line; help lines start with a
    # space after four spaces and a tab and are wrapped.
    for name in names:
        entry = re.search(r"^  -%s( \w+)?\n((?:    \t.*\n)+)" % re.escape(name), usage, re.M)
        assert entry, name
        lines = entry.group(2).splitlines()
        env = "ZELKOR_CONTROLLER_" + name.upper().replace("-", "_")
        assert lines[-1].startswith("    \t [ENV: %s]" % env), lines[-1]
        for line in lines[:-1]:
            assert line.startswith("    \t ") and len(line) <= 5 + 74, line
    assert "  -http-port int\n    \t HTTP Server port.\n    \t [ENV: ZELKOR_CONTROLLER_HTTP_PORT] (default 8080)\n" in usage
    assert "  -tls\n    \t Use TLS for server.\n    \t [ENV: ZELKOR_CONTROLLER_TLS]\n" in usage
    assert '[ENV: ZELKOR_CONTROLLER_X_FRAME_OPTIONS] (default "deny")\n' in usage
    assert "[ENV: ZELKOR_CONTROLLER_CACHE] (default 168h0m0s)\n" in usage
    marked = re.findall(r"^  -([a-z-]+)\n(?:    \t.*\n)*?    \t.*\(default true\)$", usage, re.M)
    assert sorted(marked) == ["compress", "log-timestamp", "secure-cookies"]
    assert usage.count("(default true)") == 3
    assert "(default false)" not in usage
    assert support.run(["-help"]).stderr == usage


@pytest.mark.parametrize("args,message", [
    (["-nope"], "flag provided but not defined: -nope"),
    (["-http-port", "abc"], 'invalid value "abc" for flag -http-port: parse error'),
    (["-http-port=99999999999999999999"],
     'invalid value "99999999999999999999" for flag -http-port: value out of range'),
    (["-cache", "abc"], 'invalid value "abc" for flag -cache: parse error'),
    (["-tls=maybe"], 'invalid boolean value "maybe" for -tls: parse error'),
    (["-user"], "flag needs an argument: -user"),
    (["---x"], "bad flag syntax: ---x"),
])
def test_command_line_errors(args, message):
    p = support.run(args)
    assert p.returncode == 2
    assert p.stdout == ""
    assert p.stderr.startswith(message + "\nUsage of %s:\n  -api-hosts string\n" % support.BIN)


def test_generate_config_shows_resolved_values():
    values, out = generated(["-cache", "90m", "-tls"], env={
        "ZELKOR_CONTROLLER_NATS_TOKEN": "secret", "ZELKOR_CONTROLLER_HTTP_HOST": "127.0.0.1"})
    assert out.startswith(HEADER + "[ui-server]\n# HTTP Server IP/host.\nhttp-host = 127.0.0.1\n\n"
                          "# HTTP Server port.\nhttp-port = 8080\n\n")
    assert list(values) == [n for n in OPTIONS_IN_LIST_ORDER
                            if n not in ("version", "config", "generate-config")]
    assert values["nats-token"] == ""
    assert values["cache"] == "1h30m0s"
    assert values["tls"] == "true"
    assert values["csp"] == DEFAULT_CSP
    assert values["compile-timeout"] == "1m0s"
    assert out.endswith("# Add timestamp to logs.\nlog-timestamp = true\n\n")
    assert "secret" not in out


def test_generate_config_from_environment_prints_nothing():
    p = support.run([], env={"ZELKOR_CONTROLLER_GENERATE_CONFIG": "true"})
    assert p.returncode == 0
    assert p.stdout == "" and p.stderr == ""


def test_generated_file_reads_back(ini_file):
    _, out = generated(["-api-hosts", "https://api.example.com", "-x-frame-options", "sameorigin"])
    values, _ = generated(["-config", ini_file(out)])
    assert values["api-hosts"] == "https://api.example.com"
    assert values["x-frame-options"] == "sameorigin"
    assert values["csp"] == DEFAULT_CSP


# Each row drops the strongest source of the row before it.
PRECEDENCE = [
    ("argument", True, {"ZELKOR_CONTROLLER_HTTP_PORT": "9500", "ZELKOR_UI_SERVER_HTTP_PORT": "9400"}, "both", "9600"),
    ("environment", False, {"ZELKOR_CONTROLLER_HTTP_PORT": "9500", "ZELKOR_UI_SERVER_HTTP_PORT": "9400"}, "both", "9500"),
    ("legacy environment", False, {"ZELKOR_UI_SERVER_HTTP_PORT": "9400"}, "both", "9400"),
    ("file global", False, {}, "both", "9300"),
    ("file ui-server", False, {}, "section", "9200"),
    ("component default", False, {}, None, "8080"),
]


@pytest.mark.parametrize("name,arg,env,file,want", PRECEDENCE, ids=[r[0] for r in PRECEDENCE])
def test_precedence(ini_file, name, arg, env, file, want):
    files = {
        "both": "[global]\nhttp-port = 9300\n[UI-Server]\nHTTP-Port = 9200\n",
        "section": "[ui-server]\nhttp-port = 9200\n[global]\nhttp-port =\n",
    }
    args = ["-http-port", "9600"] if arg else []
    if file:
        args += ["-config", ini_file(files[file])]
    values, out = generated(args, env=env)
    assert values["http-port"] == want
    renamed = ('WARNING: The environment variable "ZELKOR_UI_SERVER_HTTP_PORT" has been renamed to '
               '"ZELKOR_CONTROLLER_HTTP_PORT", please update your configuration.\n')
    assert (renamed in out) == (name == "legacy environment")


def test_legacy_flags_are_renamed_merged_and_inverted():
    values, out = generated(["-csrf-trusted-origins", "https://a.example.com",
                             "-cors-allowed-origins=https://b.example.com", "-no-tls",
                             "-csrf-secret", "xyz", "-app-log-level", "info", "-accounting"])
    warnings = [l for l in out.splitlines() if l.startswith("WARNING: ")]
    assert warnings == [
        'WARNING: The flag "-csrf-trusted-origins" has been renamed to "-trusted-origins", please update your configuration.',
        'WARNING: The flag "-cors-allowed-origins" has been renamed to "-trusted-origins", please update your configuration.',
        'WARNING: The flag "-no-tls" has been renamed to "-secure-cookies", please update your configuration.',
        'WARNING: The flag "-csrf-secret" has been DEPRECATED and is no longer used.',
        'WARNING: The flag "-app-log-level" has been renamed to "-log", please update your configuration.',
        'WARNING: The flag "-accounting" has been DEPRECATED and is no longer used.',
    ]
    assert out.index(warnings[-1]) < out.index("[ui-server]")
    assert values["trusted-origins"] == "https://a.example.com,https://b.example.com"
    assert values["secure-cookies"] == "false"
    assert values["log"] == "info"

    values, out = generated(["-no-tls", "-secure-cookies=true"])
    assert values["secure-cookies"] == "true"
    assert ('WARNING: "-secure-cookies" was also given, the deprecated equivalent was ignored.\n'
            in out)

    values, out = generated([], env={"ZELKOR_UI_SERVER_NO_TLS": "true"})
    assert values["secure-cookies"] == "false"


@pytest.mark.parametrize("args,env,message", [
    (["-log", "verbose"], None,
     '"verbose" is not a valid logging level (error,warning,info,debug,quiet).'),
    (["-x-frame-options", "allow-from x"], None,
     '"allow-from x" is not a valid x-frame-options, use deny, sameorigin or an empty value'),
    (["-certificates", "3,03"], None, "certificate ID 3 is listed more than once"),
    ([], {"ZELKOR_CONTROLLER_CERTIFICATES": "0"}, "certificate ID must be a positive number, got 0"),
    (["-sso-org-hosts", "portal1=a,PORTAL1=b"], None, 'host "portal1" is mapped more than once'),
    (["-http-host", ""], None, "Missing parameter: http-host ()"),
])
def test_checks_end_the_start(args, env, message):
    p = support.run(args, env=env)
    assert p.returncode == 1
    assert p.stderr == message + "\n"


def test_legacy_values_of_csp_and_x_frame_options():
    values, out = generated(["-csp", "true", "-x-frame-options", "False"])
    assert values["csp"] == DEFAULT_CSP
    assert values["x-frame-options"] == ""
    assert ('WARNING: "false" as a value of -x-frame-options is deprecated, use an empty value to '
            'disable the header.\n') in out
    assert 'WARNING: "true" as a value of -csp is deprecated, -csp now takes the policy itself.\n' in out

    values, out = generated(["-csp", "FALSE", "-x-frame-options", "TRUE"])
    assert values["csp"] == ""
    assert values["x-frame-options"] == "deny"
    assert ('WARNING: "true" as a value of -x-frame-options is deprecated, -x-frame-options now takes '
            'the header value itself.\n') in out
    assert ('WARNING: "false" as a value of -csp is deprecated, use an empty value to disable the '
            'header.\n') in out

    values, out = generated(["-csp", "", "-x-frame-options", "SAMEORIGIN"])
    assert values["csp"] == ""
    assert values["x-frame-options"] == "SAMEORIGIN"
    assert "WARNING" not in out


def test_broken_configuration_file_is_one_warning(ini_file):
    path = ini_file("[ui-server]\nhttp-port = 9200\nthis line has no separator\n")
    values, out = generated(["-config", path])
    warnings = [l for l in out.splitlines() if l.startswith("WARNING")]
    assert len(warnings) == 1
    assert "No valid key-value separator found here: this line has no separator" in warnings[0]
    assert values["http-port"] == "8080"

    values, out = generated(["-config", "/nonexistent/ui-server.ini"])
    assert "open /nonexistent/ui-server.ini: No such file or directory" in out


def test_broken_configuration_file_does_not_stop_the_server(ini_file):
    path = ini_file("[ui-server\n")
    proc, port = support.start(["-config", path])
    try:
        out = proc.wait_for("No valid key-value separator found here: [ui-server")
        assert out.count("No valid key-value separator") == 1
    finally:
        proc.stop()
