#!/usr/bin/python3
"""The Cockpit page against the real service, driven through Cockpit's own
login page by headless Chromium (Debian's chromium, chromium-driver and
python3-selenium).

Runs as root on the test desktop (scripts/test-desktop.sh), in a mount
namespace of its own (it re-executes itself under unshare -m) where the
test's copies stand in for /etc (its accounts, passwords, the agent's
configuration, PATH) and /usr/share/cockpit (the page installed beside
Cockpit's own) and polkit's actions and vendor rules: nothing of the
machine's changes. In it: a private system bus of its own (the desktop's
knows only the machine's accounts and turns the test's users away), the
fake logind and polkitd on it, the service, two real tray agents of two
test users on the desktop's X display (each in a logind session of its
own), cockpit-ws on a loopback port. One browser goes through the accounts in turn, logging in
again through the login page for each. Cases:

- a helpdesk member (CONTROL_GROUP) sees both sessions with their state,
  idle time, time left and reason as velmora-agentctl --json sessions gives
  them;
- a message with a confirmation sent from the page is shown by the tray
  agent, the user's click confirms it, and the page shows who confirmed;
- an extension from a session's row moves that session's end in the tool's
  listing, and sorting by time left follows it;
- a logoff planned on the page is listed by velmora-agentctl schedule, and
  its cancel on the page takes it out of it;
- the audit trail filtered by user and since shows that user's records of
  that time only;
- a user polkit lets see (CONTROL_POLKIT, Debian's polkitd with the test's
  rule) sees both sessions, and the tool's refusal of a logoff;
- an administrator with Cockpit's administrative access (sudo, the page's
  superuser "try") lists the sessions and logs one off at once, as root,
  after the dialog that says unsaved work is lost: logind is asked to end
  the session and the tray agent exits;
- a user without rights sees the tool's refusal (polkit's), word for word,
  on a page in German.

Screenshots of the page go to $VELMORA_SCREENSHOT_DIR when it is set
(scripts/screenshots.sh, for the README).
Environment: VELMORA_SOURCE_DIR, VELMORA_BUILD_DIR (ctest sets both).
"""
import datetime
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import traceback

SOURCE = os.environ["VELMORA_SOURCE_DIR"]
BUILD = os.environ["VELMORA_BUILD_DIR"]
USERS = {"vhelp": 2801, "vguest": 2802, "valice": 2803, "vbob": 2804, "vview": 2805, "vadmin": 2806}
GROUP = "vhelpdesk"
# The tray agents' logind sessions.
SESSIONS = {"valice": "c1", "vbob": "c2"}

if os.environ.get("VELMORA_COCKPIT_NAMESPACE") != "1":
    if os.geteuid() != 0:
        print("SKIP: needs root (accounts, a mount namespace, cockpit-session)")
        sys.exit(77)
    env = dict(os.environ, VELMORA_COCKPIT_NAMESPACE="1")
    sys.exit(subprocess.call(["unshare", "-m", "--propagation", "private", "/usr/bin/python3"] + sys.argv, env=env))

from selenium import webdriver  # noqa: E402  (only inside the namespace)
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as EC  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

failures = []
processes = []
page_text = ""


def fail(text):
    print("FAIL: " + text, file=sys.stderr)
    failures.append(text)


def wait_for(condition, timeout=20.0, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            value = condition()
        except StaleElementReferenceException:
            value = None  # the page's refresh replaced the element: look again
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(args, log, **kwargs):
    process = subprocess.Popen(args, stdout=open(log, "ab"), stderr=subprocess.STDOUT, **kwargs)
    processes.append(process)
    return process


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


work = tempfile.mkdtemp(prefix="velmora-cockpit.")
os.chmod(work, 0o755)


def prepare_etc():
    """/etc with the test's accounts, the agent's configuration and a PATH
    that finds the build's velmora-agentctl (the build tree must be
    readable by the test's users)."""
    etc = os.path.join(work, "etc")
    shutil.copytree("/etc", etc, symlinks=True)
    # The build's programs where they are: the tray agent finds its icons
    # beside itself.
    bin_dir = os.path.join(BUILD, "bin")
    with open(os.path.join(etc, "group"), "a") as f:
        f.write("%s:x:2901:vhelp\n" % GROUP)
    for name, uid in USERS.items():
        home = os.path.join(work, "home", name)
        os.makedirs(home)
        os.chown(home, uid, uid)
        hashed = subprocess.check_output(["openssl", "passwd", "-6", "secret-" + name], text=True).strip()
        with open(os.path.join(etc, "passwd"), "a") as f:
            f.write("%s:x:%d:%d::%s:/bin/bash\n" % (name, uid, uid, home))
        with open(os.path.join(etc, "group"), "a") as f:
            f.write("%s:x:%d:\n" % (name, uid))
        with open(os.path.join(etc, "shadow"), "a") as f:
            f.write("%s:%s:19000:0:99999:7:::\n" % (name, hashed))
    # vadmin may become root through sudo, as Cockpit's administrative
    # access asks it to (with the password of the login).
    sudoers = os.path.join(etc, "sudoers.d", "velmora-test")
    with open(sudoers, "w") as f:
        # The build's tool needs to be told its configuration file (above)
        # as root too.
        f.write('Defaults env_keep += "VELMORA_AGENT_CONFIG"\nvadmin ALL=(ALL:ALL) ALL\n')
    os.chmod(sudoers, 0o440)
    # A container has no audit loginuid to set.
    pam = os.path.join(etc, "pam.d", "cockpit")
    with open(pam) as f:
        text = f.read()
    with open(pam, "w") as f:
        f.write(text.replace("session    required     pam_loginuid.so", "session    optional     pam_loginuid.so"))
    conf_dir = os.path.join(etc, "velmora-agent")
    # The build reads its configuration from its own prefix: the file is
    # named to every program, the tool in Cockpit's session included.
    with open(os.path.join(etc, "environment"), "a") as f:
        f.write('VELMORA_AGENT_CONFIG="/etc/velmora-agent/agent.conf"\n')
    # Cockpit's session has a PATH of its own; /usr/local/bin is on it.
    local_bin = os.path.join(work, "local-bin")
    os.makedirs(local_bin, mode=0o755)
    os.symlink(os.path.join(bin_dir, "velmora-agentctl"), os.path.join(local_bin, "velmora-agentctl"))
    subprocess.check_call(["mount", "--bind", local_bin, "/usr/local/bin"])
    os.makedirs(conf_dir, exist_ok=True)
    for sub in ("sock", "state"):
        os.makedirs(os.path.join(work, sub), mode=0o755)
    with open(os.path.join(conf_dir, "agent.conf"), "w") as f:
        f.write("IPC_SOCKET_DIR = %s/sock\nSTATE_DIR = %s/state\nCONTROL_GROUP = %s\n"
                "NOLOGIN_FILE = %s/nologin\nSESSION_MAX_TIME = 7200\nLOG_LEVEL = debug\nCONTROL_POLKIT = true\n" % (work, work, GROUP, work))
    os.chmod(os.path.join(conf_dir, "agent.conf"), 0o644)
    subprocess.check_call(["mount", "--bind", etc, "/etc"])
    return bin_dir


# vview may see (polkit's org.velmora.agent.view), and nothing more.
VIEW_RULE = """
polkit.addRule(function(action, subject) {
    if (action.id == "org.velmora.agent.view" && subject.user == "vview")
        return polkit.Result.YES;
});
"""


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def start_system_bus():
    """A system bus for the test alone, started inside the namespace: its
    daemon authenticates callers by the accounts of the test's /etc (the
    tray agents' logoff goes to the fake logind on it). Everything started
    after it uses it."""
    folder = os.path.join(work, "system-bus")
    os.makedirs(folder, mode=0o755)
    socket_path = os.path.join(folder, "bus")
    config = os.path.join(work, "system-bus.conf")
    with open(config, "w") as f:
        f.write(BUS_CONFIG % socket_path)
    start(["dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"], os.path.join(work, "system-bus.log"))
    wait_for(lambda: os.path.exists(socket_path), 10, "the system bus")
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + socket_path


def start_polkitd():
    """Debian's polkitd on the test's system bus, with the test's rules
    (in the test's /etc) and the source tree's actions."""
    # The copy of /etc is root's: polkitd reads its rules as its own user.
    os.chmod("/etc/polkit-1/rules.d", 0o755)
    with open("/etc/polkit-1/rules.d/50-velmora-test.rules", "w") as f:
        f.write(VIEW_RULE)
    os.chmod("/etc/polkit-1/rules.d/50-velmora-test.rules", 0o644)
    actions = os.path.join(work, "polkit-actions")
    vendor_rules = os.path.join(work, "polkit-vendor-rules")
    os.makedirs(actions, mode=0o755)
    os.makedirs(vendor_rules, mode=0o755)
    shutil.copy(os.path.join(SOURCE, "data", "polkit", "org.velmora.agent.policy"), actions)
    subprocess.check_call(["mount", "--bind", actions, "/usr/share/polkit-1/actions"])
    subprocess.check_call(["mount", "--bind", vendor_rules, "/usr/share/polkit-1/rules.d"])
    log = os.path.join(work, "polkitd.log")
    start(["/usr/lib/polkit-1/polkitd"], log)
    wait_for(lambda: "Acquired the name org.freedesktop.PolicyKit1" in read(log), 10, "polkitd")


def prepare_cockpit():
    """Cockpit's packages with the page installed where the package puts it."""
    packages = os.path.join(work, "cockpit")
    shutil.copytree("/usr/share/cockpit", packages, symlinks=True)
    shutil.copytree(os.path.join(SOURCE, "data", "cockpit", "velmora-agent"),
                    os.path.join(packages, "velmora-agent"))
    subprocess.check_call(["mount", "--bind", packages, "/usr/share/cockpit"])


def ctl(args, user=None):
    command = [os.path.join(bin_dir, "velmora-agentctl"), "--json"] + args
    if user:
        command = ["setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups"] + command
    result = subprocess.run(command, capture_output=True, text=True,
                            env={"PATH": "/usr/bin:/bin", "VELMORA_AGENT_CONFIG": conf})
    return result.returncode, result.stdout


def logind(method, *args):
    """A call to the fake logind's test control (dbus-send's typed arguments)."""
    subprocess.check_call(["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.login1",
                           "/org/freedesktop/login1", "org.velmora.test.Logind." + method] + list(args),
                          stdout=subprocess.DEVNULL)


def tray_agent(user):
    """The user's tray agent, bound to its logind session before it starts
    (it waits for a line on standard input), so that the service finds the
    session from its first request on."""
    uid = USERS[user]
    runtime = os.path.join(work, "run-" + user)
    os.makedirs(runtime, mode=0o700)
    os.chown(runtime, uid, uid)
    env = {
        "HOME": os.path.join(work, "home", user), "USER": user, "LOGNAME": user,
        "DISPLAY": os.environ["DISPLAY"], "XDG_RUNTIME_DIR": runtime, "PATH": "/usr/bin:/bin",
        "QT_XCB_GL_INTEGRATION": "none", "LANG": "C.UTF-8", "VELMORA_AGENT_CONFIG": conf,
        # No session bus: the desktop's is root's. The tray is XEmbed's. The
        # system bus is the test's, where the fake logind takes the logoff.
        "DBUS_SYSTEM_BUS_ADDRESS": os.environ["DBUS_SYSTEM_BUS_ADDRESS"],
    }
    log = os.path.join(work, user + ".log")
    logind("AddSession", "string:" + SESSIONS[user], "uint32:%d" % uid, "string:" + user, "string:user",
           "string:x11", "uint32:0")
    process = start(["sh", "-c", "read go && exec setpriv --reuid=%s --regid=%s --init-groups %s"
                     % (user, user, os.path.join(bin_dir, "VelmoraAgentUser"))], log, env=env, stdin=subprocess.PIPE)
    logind("BindPid", "uint32:%d" % process.pid, "string:" + SESSIONS[user])
    process.stdin.write(b"go\n")
    process.stdin.close()
    return log, process


def page_driver(language="en-US"):
    options = webdriver.ChromeOptions()
    options.add_argument("--lang=" + language)
    options.add_experimental_option("prefs", {"intl.accept_languages": language})
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1400,1000",
                     "--disable-dev-shm-usage", "--user-data-dir=" + tempfile.mkdtemp(dir=work)):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def log_in(driver, user, administrative=False):
    """Through Cockpit's own login page; the shell then opens the page in its
    frame. Whoever was logged in before is logged out (the session's cookie
    goes). administrative: with Cockpit's administrative access, as Cockpit
    remembers it of a user who switched it on before (its login then reuses
    the password for sudo)."""
    driver.switch_to.default_content()
    driver.delete_all_cookies()
    driver.get(base + "/velmora-agent")
    WebDriverWait(driver, 30).until(EC.visibility_of_element_located((By.ID, "login-user-input")))
    driver.execute_script("localStorage.setItem(arguments[0], arguments[1])", "superuser:" + user,
                          "any" if administrative else "none")
    driver.find_element(By.ID, "login-user-input").send_keys(user)
    driver.find_element(By.ID, "login-password-input").send_keys("secret-" + user)
    driver.find_element(By.ID, "login-button").click()
    frame = WebDriverWait(driver, 30).until(
        EC.presence_of_element_located((By.CSS_SELECTOR, "iframe[name='cockpit1:localhost/velmora-agent']")))
    driver.switch_to.frame(frame)
    WebDriverWait(driver, 30).until(EC.presence_of_element_located((By.ID, "sessions-body")))


def remember(driver):
    """What the browser shows, for the report of a failure."""
    global page_text
    try:
        page_text = driver.current_url + "\n" + driver.find_element(By.TAG_NAME, "body").text
    except Exception:  # the browser is gone: nothing to add
        pass


def screenshot(driver, name):
    folder = os.environ.get("VELMORA_SCREENSHOT_DIR")
    if folder:
        driver.switch_to.default_content()
        driver.save_screenshot(os.path.join(folder, name))
        driver.switch_to.frame(driver.find_element(By.CSS_SELECTOR, "iframe[name='cockpit1:localhost/velmora-agent']"))


def click_in_row(driver, user, selector):
    """A button or box of a user's row; the refresh every 5 s rebuilds the rows."""
    def click():
        row_of(driver, user).find_element(By.XPATH, selector).click()
        return True
    wait_for(click, 10, selector + " of " + user)


def row_of(driver, user):
    rows = driver.find_elements(By.CSS_SELECTOR, "#sessions-body tr[data-user='%s']" % user)
    return rows[0] if rows else None


def cell(driver, user, key):
    return row_of(driver, user).find_element(By.CSS_SELECTOR, "td[data-key='%s']" % key).text


def listed(user):
    """The user's session as velmora-agentctl --json sessions lists it."""
    return [s for s in json.loads(ctl(["sessions"])[1]) if s.get("user") == user][0]


def users_in_order(driver):
    return [r.get_attribute("data-user") for r in driver.find_elements(By.CSS_SELECTOR, "#sessions-body tr")]


def sort_by(driver, key):
    wait_for(lambda: driver.find_element(By.CSS_SELECTOR, "#sessions-head th[data-key='%s'] button" % key).click() or True,
             10, "the column " + key)


def audit_rows(driver):
    return [[c.text for c in r.find_elements(By.TAG_NAME, "td")]
            for r in driver.find_elements(By.CSS_SELECTOR, "#audit-body tr")]


def visible_window(title):
    result = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title], capture_output=True, text=True)
    ids = result.stdout.split()
    return ids[-1] if ids else None


conf = "/etc/velmora-agent/agent.conf"
try:
    bin_dir = prepare_etc()
    prepare_cockpit()
    start_system_bus()
    start_polkitd()
    logind_record = os.path.join(work, "logind.record")
    logind_log = os.path.join(work, "logind.log")
    start([os.path.join(BUILD, "tests", "fake_logind"), logind_record, "--no-default-sessions"], logind_log)
    wait_for(lambda: "ready" in read(logind_log), 10, "the fake logind")
    daemon_log = os.path.join(work, "service.log")
    start([os.path.join(bin_dir, "VelmoraAgentDaemon")], daemon_log, env={
        "PATH": "/usr/bin:/bin", "VELMORA_AGENT_CONFIG": conf,
        **{k: v for k, v in os.environ.items() if k.startswith("DBUS_")}})
    wait_for(lambda: "Agent service listening" in read(daemon_log), what="the service")
    agents = {user: tray_agent(user) for user in ("valice", "vbob")}
    logs = {user: agent[0] for user, agent in agents.items()}
    for user in logs:
        wait_for(lambda: "Login of user %s" % user in read(daemon_log), 30, "the login of " + user)

    port = free_port()
    base = "http://127.0.0.1:%d" % port
    start(["/usr/lib/cockpit/cockpit-ws", "--no-tls", "--port", str(port), "--address", "127.0.0.1"],
          os.path.join(work, "cockpit-ws.log"))
    wait_for(lambda: subprocess.run(["curl", "-s", "-o", "/dev/null", base + "/"]).returncode == 0,
             what="cockpit-ws")

    driver = page_driver()
    try:
        # The helpdesk: both sessions, with their state.
        log_in(driver, "vhelp")
        wait_for(lambda: row_of(driver, "valice") and row_of(driver, "vbob"), 20, "both sessions on the page")
        for user in ("valice", "vbob"):
            # The service's own word for a session with a tray agent (the
            # agent's readings: active at first, idle past a minute without
            # input), the same as the tool's.
            state = wait_for(lambda: cell(driver, user, "state"), 10, "the state of " + user)
            session = listed(user)
            if state not in ("active", "idle") or state != session["state"]:
                fail("the state shown for %s: %r, listed %r" % (user, state, session["state"]))
            # The maximum session (SESSION_MAX_TIME, 2 h) from the session's
            # start: its end, why, and for how long it has been without input.
            if session["end_reason"] != "max":
                fail("the reason listed for %s: %r" % (user, session))
            shown = {key: cell(driver, user, key) for key in ("idle_seconds", "ends_in", "end_reason")}
            if (not re.fullmatch(r"\d+ s|\d+ min \d\d s", shown["idle_seconds"])
                    or not re.fullmatch(r"1 h 5\d min", shown["ends_in"])
                    or shown["end_reason"] != "maximum session"):
                fail("the columns shown for %s: %r, listed %r" % (user, shown, session))
        titles = {key: driver.find_element(By.CSS_SELECTOR, "#sessions-head th[data-key='%s']" % key).text
                  for key in ("state", "idle_seconds", "ends_in", "end_reason")}
        if list(titles.values()) != ["State", "Idle", "Time left", "Reason"]:
            fail("the columns' titles: %r" % titles)
        # No column for what no session has (no remote display here).
        if driver.find_elements(By.CSS_SELECTOR, "#sessions-head th[data-key='remote_host']"):
            fail("a column of remote hosts without any")
        screenshot(driver, "cockpit-sessions.png")
        # The filter box narrows the table to what matches a cell, and gives
        # it back whole when cleared.
        filter_box = driver.find_element(By.ID, "filter")
        filter_box.send_keys("vbob")
        wait_for(lambda: users_in_order(driver) == ["vbob"], 10, "the table filtered to vbob")
        filter_box.clear()
        filter_box.send_keys("maximum")
        wait_for(lambda: users_in_order(driver) == ["valice", "vbob"], 10, "the table filtered by a reason's word")
        filter_box.clear()
        filter_box.send_keys(" ")  # clear() fires no input event
        wait_for(lambda: users_in_order(driver) == ["valice", "vbob"], 10, "the whole table again")
        # Whatever comes after this (the next full second) is the helpdesk's,
        # for the audit's filter.
        mark = datetime.datetime.now().replace(microsecond=0) + datetime.timedelta(seconds=1)
        wait_for(lambda: datetime.datetime.now() >= mark, 5, "the mark")

        # A message with a confirmation, to valice alone.
        click_in_row(driver, "valice", ".//button[text()='Message']")
        driver.find_element(By.ID, "message-text").send_keys("Please save your work")
        driver.find_element(By.ID, "message-ack").click()
        screenshot(driver, "cockpit-message.png")
        driver.find_element(By.ID, "dialog-ok").click()
        wait_for(lambda: "Displaying message: Please save your work" in read(logs["valice"]), 20,
                 "the message in valice's tray agent")
        if "Please save your work" in read(logs["vbob"]):
            fail("the message for valice reached vbob")
        window = wait_for(lambda: visible_window("^Information$"), 10, "the message dialog")
        geometry = subprocess.check_output(["xdotool", "getwindowgeometry", "--shell", window], text=True)
        height = int(dict(line.split("=") for line in geometry.split())["HEIGHT"])
        subprocess.check_call(["xdotool", "mousemove", "--window", window, "40", str(height - 24), "click", "1"])
        wait_for(lambda: "valice at" in "".join(
            c.text for c in driver.find_elements(By.CSS_SELECTOR, "#messages-body td.confirmed")), 20,
            "valice's confirmation on the page")

        # 30 minutes more for valice, from the row (the dialog's default).
        before = {user: listed(user) for user in ("valice", "vbob")}
        click_in_row(driver, "valice", ".//button[text()='Extend']")
        driver.find_element(By.ID, "dialog-ok").click()
        after = wait_for(lambda: (lambda s: s if s["ends_at"] != before["valice"]["ends_at"] else None)(listed("valice")),
                         20, "valice's new end")
        moved = (datetime.datetime.fromisoformat(after["ends_at"].replace("Z", "+00:00"))
                 - datetime.datetime.fromisoformat(before["valice"]["ends_at"].replace("Z", "+00:00"))).total_seconds()
        if moved != 1800 or listed("vbob")["ends_at"] != before["vbob"]["ends_at"]:
            fail("the extension moved valice's end by %s s: %r -> %r" % (moved, before, after))
        wait_for(lambda: cell(driver, "valice", "ends_in").startswith("2 h "), 20, "valice's time left on the page")
        # Sorted by time left: the sooner end (vbob's now) first, then the
        # other way.
        sort_by(driver, "ends_in")
        wait_for(lambda: users_in_order(driver) == ["vbob", "valice"], 10, "the sessions by time left")
        sort_by(driver, "ends_in")
        wait_for(lambda: users_in_order(driver) == ["valice", "vbob"], 10, "the sessions by time left, descending")

        # A planned logoff for vbob, in an hour.
        click_in_row(driver, "vbob", ".//td[@class='check']/input")
        driver.find_element(By.ID, "plan-logoff").click()
        driver.find_element(By.ID, "plan-message").send_keys("Maintenance")
        driver.find_element(By.ID, "dialog-ok").click()
        plans = wait_for(lambda: [p for p in json.loads(ctl(["schedule"])[1]) if p.get("user") == "vbob"], 20,
                         "the planned logoff in velmora-agentctl schedule")
        if plans[0].get("message") != "Maintenance":
            fail("the plan's message: %r" % plans[0])
        wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, "#schedule-body tr[data-plan='%s']" % plans[0]["id"]),
                 20, "the plan on the page")
        screenshot(driver, "cockpit-schedule.png")

        # Its cancel, from its row, after the dialog.
        plan_row = "#schedule-body tr[data-plan='%s']" % plans[0]["id"]
        wait_for(lambda: driver.find_element(By.CSS_SELECTOR, plan_row + " button").click() or True, 10, "Cancel logoff")
        driver.find_element(By.ID, "dialog-ok").click()
        wait_for(lambda: not any(p["id"] == plans[0]["id"] for p in json.loads(ctl(["schedule"])[1])), 20,
                 "the plan gone from velmora-agentctl schedule")
        wait_for(lambda: not driver.find_elements(By.CSS_SELECTOR, plan_row), 20, "the plan gone from the page")

        # A member's plan for a group: its row and its cancel's dialog name
        # the group, never "All users".
        code, out = ctl(["logoff", "--group", GROUP, "--in", "2h"], user="vhelp")
        if code != 0:
            fail("a group's planned logoff: %s %s" % (code, out))
        else:
            group_row = "#schedule-body tr[data-plan='%s']" % json.loads(out)["id"]
            whom = wait_for(lambda: driver.find_element(By.CSS_SELECTOR, group_row + " td:nth-child(3)").text
                            if driver.find_elements(By.CSS_SELECTOR, group_row) else None, 20,
                            "the group's plan on the page")
            if whom != "Group " + GROUP:
                fail("the group's plan is listed for %r" % whom)
            wait_for(lambda: driver.find_element(By.CSS_SELECTOR, group_row + " button").click() or True, 10,
                     "the group's Cancel logoff")
            whom = wait_for(lambda: driver.find_element(By.ID, "dialog-targets").text, 10, "the cancel's dialog")
            if whom != "Group " + GROUP:
                fail("the cancel's dialog names %r" % whom)
            driver.find_element(By.ID, "dialog-ok").click()
            wait_for(lambda: not driver.find_elements(By.CSS_SELECTOR, group_row), 20, "the group's plan cancelled")
        # And a member's message to the group, in the messages' list.
        code, out = ctl(["message", "--group", GROUP, "--", "For the helpdesk"], user="vhelp")
        if code != 0:
            fail("a group's message: %s %s" % (code, out))
        whom = wait_for(lambda: [row.find_elements(By.TAG_NAME, "td")[2].text
                                 for row in driver.find_elements(By.CSS_SELECTOR, "#messages-body tr")
                                 if row.find_elements(By.TAG_NAME, "td")[4].text == "For the helpdesk"], 20,
                        "the group's message on the page")
        if whom != ["Group " + GROUP]:
            fail("the group's message is listed for %r" % whom)

        # The audit of vbob since the mark: the plan and its cancel, not
        # vbob's login before it, nor valice's message and extension after it.
        since = mark.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
        everything = json.loads(ctl(["audit"])[1])
        if (not any(r["event"] == "login" and r.get("user") == "vbob" for r in everything)
                or not any(r.get("user") == "valice" and r["time"] >= since for r in everything)):
            fail("the audit lacks what the filters must leave out: %r" % everything[-20:])
        driver.find_element(By.ID, "audit-user").send_keys("vbob")
        driver.execute_script("arguments[0].value = arguments[1]", driver.find_element(By.ID, "audit-since"),
                              mark.strftime("%Y-%m-%dT%H:%M:%S"))
        driver.find_element(By.CSS_SELECTOR, "#audit-form button[type='submit']").click()
        rows = wait_for(lambda: (lambda rows: rows if any("command=logoff" in r[4] for r in rows)
                                 and all(r[3] == "vbob" for r in rows) else None)(audit_rows(driver)),
                        20, "vbob's audit since the mark")
        if any(r[1] == "login" for r in rows):
            fail("the audit of vbob since the mark: %r" % rows)

        # Someone polkit lets see: the sessions, and the tool's refusal of a
        # logoff, as it says it.
        log_in(driver, "vview")
        wait_for(lambda: row_of(driver, "valice") and row_of(driver, "vbob"), 20,
                 "both sessions for a viewer granted by polkit")
        click_in_row(driver, "vbob", ".//button[text()='Log off']")
        driver.find_element(By.ID, "dialog-ok").click()
        refusal = wait_for(lambda: driver.find_element(By.ID, "dialog-error").text, 20, "the logoff's refusal")
        if "org.velmora.agent.logoff" not in refusal:
            fail("the viewer's logoff: %r" % refusal)
        if "Sending a logoff" in read(daemon_log):
            fail("a logoff went out on the word of a viewer")

        # An administrator who is none of the above, with administrative
        # access: root's rights through the page's superuser "try". Logs
        # valice off now, after the warning.
        log_in(driver, "vadmin", administrative=True)
        wait_for(lambda: row_of(driver, "valice") and row_of(driver, "vbob"), 20, "both sessions for the administrator")
        click_in_row(driver, "valice", ".//button[text()='Log off']")
        warning = driver.find_element(By.ID, "dialog-body").text
        if "Unsaved work in their sessions is lost." not in warning:
            fail("the logoff dialog says %r" % warning)
        screenshot(driver, "cockpit-logoff.png")
        driver.find_element(By.ID, "dialog-ok").click()
        wait_for(lambda: re.search(r"^(Terminate /org/freedesktop/login1/session/c1|TerminateSession c1)$",
                                   read(logind_record), re.M), 20, "logind asked to end valice's session")
        try:
            agents["valice"][1].wait(20)
        except subprocess.TimeoutExpired:
            fail("valice's tray agent still runs after the logoff")
        wait_for(lambda: not row_of(driver, "valice") and row_of(driver, "vbob"), 20, "valice's row gone")
        logoffs = [r for r in json.loads(ctl(["audit", "--user", "valice"])[1])
                   if r["event"] == "control" and r.get("command") == "logoff"]
        if not logoffs or logoffs[-1].get("caller_uid") != 0 or not logoffs[-1].get("ok"):
            fail("the administrator's logoff in the audit: %r" % logoffs)
        if re.search(r"Terminate.*c2$", read(logind_record), re.M):
            fail("logind was asked to end vbob's session too: %s" % read(logind_record))
    finally:
        remember(driver)
        driver.quit()

    # Someone without rights, on a German browser: the page in German, the
    # tool's own words as it says them, no table.
    status, out = ctl(["sessions"], user="vguest")
    expected = json.loads(out).get("error") if status != 0 else None
    if not expected or "polkit" not in expected:
        fail("velmora-agentctl did not refuse vguest through polkit: %s" % out)
    driver = page_driver("de")
    try:
        log_in(driver, "vguest")
        title = driver.find_element(By.TAG_NAME, "h1").text
        if title != "Sitzungen":
            fail("the page's title on a German browser: %r" % title)
        shown = wait_for(lambda: driver.find_element(By.ID, "error-text").text, 20, "the refusal on the page")
        if shown != expected:
            fail("the page says %r, the tool %r" % (shown, expected))
        if driver.find_elements(By.CSS_SELECTOR, "#sessions-body tr"):
            fail("rows shown to a user without rights")
        screenshot(driver, "cockpit-refused.png")
    finally:
        remember(driver)
        driver.quit()
except Exception as e:  # a timeout or a missing element: say where, and the logs
    fail("%s: %s\n%s" % (type(e).__name__, e, traceback.format_exc()))
    if page_text:
        print("=== the page\n" + page_text[-3000:], file=sys.stderr)
finally:
    for process in reversed(processes):
        process.terminate()
    for process in processes:
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
    if failures:
        for name in ("service.log", "valice.log", "vbob.log", "cockpit-ws.log", "logind.log", "logind.record"):
            print("=== " + name + "\n" + read(os.path.join(work, name))[-3000:], file=sys.stderr)
    subprocess.call(["umount", "/usr/share/cockpit"])
    subprocess.call(["umount", "/usr/local/bin"])
    subprocess.call(["umount", "/usr/share/polkit-1/actions"])
    subprocess.call(["umount", "/usr/share/polkit-1/rules.d"])
    subprocess.call(["umount", "/etc"])
    shutil.rmtree(work, ignore_errors=True)

if failures:
    sys.exit(1)
print("PASS: the Cockpit page")
