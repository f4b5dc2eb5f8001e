/*
 * The "Sessions" page. Every fact and every action comes from
 * velmora-agentctl --json, run through cockpit.spawn with superuser "try":
 * root where the person logged in has administrative access, otherwise
 * their own rights (CONTROL_GROUP, or polkit's rules). What the tool says
 * when it refuses is shown as it says it, never as an empty table.
 */
(function () {
    "use strict";

    const _ = cockpit.gettext;
    const kRefreshMs = 5000;
    const kDefaultWarnings = "60m, 15m, 5m, 1m";

    // --- The tool ---------------------------------------------------------

    // The tool's own words for a failure: with --json it prints
    // {"error": ...} on standard output; without output (not installed, not
    // started) Cockpit's message, which carries standard error.
    function toolError(ex, output) {
        try {
            const doc = JSON.parse(output);
            if (doc && typeof doc.error === "string")
                return doc.error;
        } catch (e) { /* not JSON: the tool did not get that far */ }
        if (ex && ex.problem === "not-found")
            return _("velmora-agentctl is not installed on this machine");
        if (ex && ex.message)
            return ex.message;
        return String(ex);
    }

    function ctl(args) {
        return new Promise((resolve, reject) => {
            cockpit.spawn(["velmora-agentctl", "--json"].concat(args), { superuser: "try", err: "message" })
                .then(output => {
                    try {
                        resolve(JSON.parse(output));
                    } catch (e) {
                        reject(new Error(cockpit.format(_("velmora-agentctl gave no JSON: $0"), output)));
                    }
                })
                .catch((ex, output) => reject(new Error(toolError(ex, output))));
        });
    }

    // --- Formatting -------------------------------------------------------

    // Times as the page's language writes them (Cockpit's, not the browser's).
    function locale() {
        return cockpit.language || undefined;
    }

    function el(tag, attrs, children) {
        const node = document.createElement(tag);
        if (attrs)
            for (const name in attrs) {
                if (name === "text")
                    node.textContent = attrs[name];
                else if (name === "class")
                    node.className = attrs[name];
                else if (name.startsWith("on"))
                    node.addEventListener(name.slice(2), attrs[name]);
                else
                    node.setAttribute(name, attrs[name]);
            }
        for (const child of children || [])
            node.appendChild(child);
        return node;
    }

    function duration(seconds) {
        if (typeof seconds !== "number" || !isFinite(seconds))
            return seconds === null || seconds === undefined ? "" : String(seconds);
        const negative = seconds < 0;
        let s = Math.round(Math.abs(seconds));
        const h = Math.floor(s / 3600);
        s -= h * 3600;
        const m = Math.floor(s / 60);
        s -= m * 60;
        let text;
        if (h > 0)
            text = cockpit.format(_("$0 h $1 min"), h, String(m).padStart(2, "0"));
        else if (m > 0)
            text = cockpit.format(_("$0 min $1 s"), m, String(s).padStart(2, "0"));
        else
            text = cockpit.format(_("$0 s"), s);
        return negative ? "-" + text : text;
    }

    function plain(value) {
        if (value === null || value === undefined)
            return "";
        if (typeof value === "boolean")
            return value ? _("yes") : _("no");
        if (typeof value === "object")
            return JSON.stringify(value);
        return String(value);
    }

    function isDurationKey(key) {
        return key === "seconds" || key.endsWith("_seconds") || key.endsWith("_in") || key.endsWith("_left")
            || key === "remaining";
    }

    // Whom a plan or a message is for: a group's is its group's, never
    // "All users" for want of a user.
    function targetText(item) {
        if (item.user)
            return item.user;
        return item.group ? cockpit.format(_("Group $0"), item.group) : _("All users");
    }

    function localTime(text) {
        return text ? new Date(text).toLocaleString(locale()) : "";
    }

    // --- Sessions ---------------------------------------------------------

    // The service's words for a session's state and for why it will be
    // ended, as the page's language says them; a word the page does not
    // know yet is shown as the tool gives it.
    const kStateWords = {
        "active": () => _("active"),
        "idle": () => _("idle"),
        "locked": () => _("locked"),
        "no-agent": () => _("no tray agent"),
    };
    const kReasonWords = {
        "max": () => _("maximum session"),
        "idle": () => _("idle limit"),
        "locked": () => _("idle limit while locked"),
        "plan": () => _("planned logoff"),
        "shutdown": () => _("shutdown"),
    };

    function word(words, value) {
        return words[value] ? words[value]() : plain(value);
    }

    function stateOf(row) {
        if (row.state !== undefined && row.state !== null && row.state !== "")
            return word(kStateWords, row.state);
        return row.agent === false ? _("no tray agent") : _("tray agent");
    }

    function extensionsOf(row) {
        if (typeof row.extensions_left !== "number")
            return "";
        const used = row.extensions_used || 0;
        return cockpit.format(_("$0 of $1"), used, used + row.extensions_left);
    }

    // The columns the page knows, in its order, each with the field of
    // velmora-agentctl --json sessions it shows (value: what it sorts by;
    // text: what it shows and filters on; hint: the cell's tooltip). Any
    // other field the tool reports is shown after them under its own name.
    const kKnownColumns = [
        { key: "user", title: () => _("User"), text: row => row.user || "-" },
        { key: "uid", title: () => _("UID") },
        { key: "state", title: () => _("State"), always: true, value: stateOf, text: stateOf,
          hint: row => row.locked_since ? cockpit.format(_("Locked since $0"), localTime(row.locked_since)) : "" },
        { key: "idle_seconds", title: () => _("Idle") },
        { key: "ends_in", title: () => _("Time left"),
          hint: row => row.ends_at ? cockpit.format(_("Ends at $0"), localTime(row.ends_at)) : "" },
        { key: "end_reason", title: () => _("Reason"), text: row => word(kReasonWords, row.end_reason) },
        { key: "seconds", title: () => _("Connected"), always: true },
        { key: "extensions_left", title: () => _("Extensions"), value: row => row.extensions_used, text: extensionsOf },
        { key: "remote_host", title: () => _("Remote host") },
        { key: "display", title: () => _("Display") },
        { key: "logind_session", title: () => _("logind session") },
        { key: "id", title: () => _("Connection") },
    ];
    // Shown in another column's text or tooltip, or not worth a column.
    const kHidden = new Set(["agent", "locked_since", "ends_at", "extensions_used", "seat"]);

    const state = {
        rows: [],
        error: null,
        sortKey: "user",
        sortAscending: true,
        filter: "",
        selected: new Set(),
        busy: false,
    };

    function rowKey(row) {
        if (row.id !== null && row.id !== undefined)
            return "c" + row.id;
        return "l" + (row.logind_session || "") + "/" + row.uid;
    }

    function cellText(row, column) {
        if (column.text)
            return column.text(row);
        const value = row[column.key];
        return isDurationKey(column.key) && typeof value === "number" ? duration(value) : plain(value);
    }

    // A column for each field some session has a value of: a host without
    // remote displays or extensions gets no empty columns for them.
    function columnsOf(rows) {
        const present = new Set();
        for (const row of rows)
            for (const key in row)
                if (row[key] !== null && row[key] !== undefined)
                    present.add(key);
        const columns = kKnownColumns.filter(c => c.always || present.has(c.key));
        const known = new Set(kKnownColumns.map(c => c.key));
        for (const key of present)
            if (!known.has(key) && !kHidden.has(key))
                columns.push({ key: key, title: () => key.replace(/_/g, " ") });
        return columns;
    }

    // Numbers by value, words by the page's language, in the order asked
    // for (sign 1 or -1); unknown (null) last whichever way, so that "no
    // forced end" never sorts as the soonest.
    function compare(a, b, column, sign) {
        const x = column.value ? column.value(a) : a[column.key];
        const y = column.value ? column.value(b) : b[column.key];
        if (x === null || x === undefined)
            return y === null || y === undefined ? 0 : 1;
        if (y === null || y === undefined)
            return -1;
        if (typeof x === "number" && typeof y === "number")
            return sign * (x - y);
        return sign * String(x).localeCompare(String(y));
    }

    function visibleRows(columns) {
        const needle = state.filter.trim().toLowerCase();
        let rows = state.rows;
        if (needle)
            rows = rows.filter(row => columns.some(c => cellText(row, c).toLowerCase().includes(needle)));
        const sortColumn = columns.find(c => c.key === state.sortKey) || columns[0];
        const sign = state.sortAscending ? 1 : -1;
        return rows.slice().sort((a, b) => compare(a, b, sortColumn, sign));
    }

    function renderSessions() {
        const columns = columnsOf(state.rows);
        const head = document.getElementById("sessions-head");
        const body = document.getElementById("sessions-body");
        const empty = document.getElementById("sessions-empty");
        const rows = visibleRows(columns);

        const all = el("input", { type: "checkbox", "aria-label": _("Select all") });
        all.checked = rows.length > 0 && rows.every(r => state.selected.has(rowKey(r)));
        all.addEventListener("change", () => {
            for (const r of rows)
                if (all.checked)
                    state.selected.add(rowKey(r));
                else
                    state.selected.delete(rowKey(r));
            renderSessions();
        });
        const headCells = [el("th", { class: "check" }, [all])];
        for (const column of columns) {
            const sorted = state.sortKey === column.key;
            const button = el("button", {
                type: "button",
                class: "sort" + (sorted ? (state.sortAscending ? " asc" : " desc") : ""),
                text: column.title(),
                onclick: () => {
                    state.sortAscending = sorted ? !state.sortAscending : true;
                    state.sortKey = column.key;
                    renderSessions();
                },
            });
            headCells.push(el("th", { "data-key": column.key, "aria-sort": sorted ? (state.sortAscending ? "ascending" : "descending") : "none" }, [button]));
        }
        headCells.push(el("th", { class: "actions" }));
        head.replaceChildren(...headCells);

        const fragment = document.createDocumentFragment();
        for (const row of rows) {
            const key = rowKey(row);
            const check = el("input", { type: "checkbox", "aria-label": _("Select") });
            check.checked = state.selected.has(key);
            check.addEventListener("change", () => {
                if (check.checked)
                    state.selected.add(key);
                else
                    state.selected.delete(key);
                updateSelection();
            });
            const tr = el("tr", { "data-key": key, "data-user": row.user || "" });
            tr.appendChild(el("td", { class: "check" }, [check]));
            for (const column of columns) {
                const cell = el("td", { "data-key": column.key, text: cellText(row, column) });
                const hint = column.hint ? column.hint(row) : "";
                if (hint)
                    cell.title = hint;
                tr.appendChild(cell);
            }
            const actions = el("td", { class: "actions" });
            if (row.user) {
                const only = [row];
                actions.append(
                    el("button", { type: "button", class: "btn btn-link", text: _("Message"), onclick: () => messageDialog(only) }),
                    el("button", { type: "button", class: "btn btn-link", text: _("Extend"), onclick: () => extendDialog(only) }),
                    el("button", { type: "button", class: "btn btn-link danger", text: _("Log off"), onclick: () => logoffDialog(only) }));
            }
            tr.appendChild(actions);
            fragment.appendChild(tr);
        }
        body.replaceChildren(fragment);

        if (state.error !== null) {
            // The tool's refusal in place of the table, never an empty table.
            body.replaceChildren();
            empty.textContent = state.error;
            empty.className = "empty error";
            empty.hidden = false;
        } else {
            empty.textContent = state.filter ? _("No session matches the filter") : _("No sessions");
            empty.className = "empty";
            empty.hidden = rows.length > 0;
        }
        updateSelection();
    }

    function selectedRows() {
        return state.rows.filter(r => state.selected.has(rowKey(r)));
    }

    function updateSelection() {
        const known = new Set(state.rows.map(rowKey));
        for (const key of Array.from(state.selected))
            if (!known.has(key))
                state.selected.delete(key);
        const count = selectedRows().length;
        document.getElementById("selection").textContent = count
            ? cockpit.format(cockpit.ngettext("$0 selected", "$0 selected", count), count) : "";
        const noUsers = usersOf(selectedRows()).length === 0;
        document.getElementById("extend").disabled = noUsers;
        document.getElementById("log-off").disabled = noUsers;
    }

    function usersOf(rows) {
        return Array.from(new Set(rows.map(r => r.user).filter(u => !!u))).sort();
    }

    // --- Banner -----------------------------------------------------------

    function showError(text) {
        const box = document.getElementById("error");
        document.getElementById("error-text").textContent = text;
        box.hidden = !text;
    }

    function showNotice(text) {
        const box = document.getElementById("notice");
        box.textContent = text;
        box.hidden = !text;
    }

    // --- Refresh ----------------------------------------------------------

    function refreshSessions() {
        return ctl(["sessions"]).then(rows => {
            state.rows = Array.isArray(rows) ? rows : [];
            state.error = null;
        }, error => {
            state.rows = [];
            state.error = error.message;
        }).then(() => {
            renderSessions();
            showError(state.error || "");
        });
    }

    function sectionError(id, error) {
        document.getElementById(id + "-body").replaceChildren();
        const empty = document.getElementById(id + "-empty");
        empty.textContent = error.message;
        empty.className = "empty error";
        empty.hidden = false;
    }

    function sectionRows(id, rows, emptyText) {
        document.getElementById(id + "-body").replaceChildren(...rows);
        const empty = document.getElementById(id + "-empty");
        empty.textContent = emptyText;
        empty.className = "empty";
        empty.hidden = rows.length > 0;
    }

    function refreshSchedule() {
        return ctl(["schedule"]).then(plans => {
            const rows = (Array.isArray(plans) ? plans : []).map(plan => el("tr", { "data-plan": plan.id }, [
                el("td", { text: plan.id }),
                el("td", { text: localTime(plan.at) }),
                el("td", { text: targetText(plan) }),
                el("td", { text: (plan.stages_left || []).map(duration).join(", ") }),
                el("td", { text: plan.message || "" }),
                el("td", { text: plain(!!plan.no_new_logins) }),
                el("td", { class: "actions" }, [el("button", {
                    type: "button", class: "btn btn-link danger", text: _("Cancel logoff"),
                    onclick: () => cancelPlan(plan),
                })]),
            ]));
            sectionRows("schedule", rows, _("No planned logoffs"));
        }, error => sectionError("schedule", error));
    }

    function refreshMessages() {
        return ctl(["messages"]).then(messages => {
            const list = (Array.isArray(messages) ? messages : []).slice(-20).reverse();
            const rows = list.map(m => {
                const confirmed = (m.deliveries || []).filter(d => d.confirmed)
                    .map(d => cockpit.format(_("$0 at $1"), d.user || ("uid " + d.uid), new Date(d.confirmed).toLocaleTimeString(locale())));
                const waiting = m.ack ? (m.deliveries || []).filter(d => !d.confirmed).length : 0;
                let confirmedText = confirmed.join(", ");
                if (waiting)
                    confirmedText += (confirmedText ? "; " : "") + cockpit.format(cockpit.ngettext("$0 waiting", "$0 waiting", waiting), waiting);
                if (!m.ack)
                    confirmedText = _("not asked");
                return el("tr", { "data-message": m.id }, [
                    el("td", { text: new Date(m.time).toLocaleString(locale()) }),
                    el("td", { text: m.caller || ("uid " + m.caller_uid) }),
                    el("td", { text: targetText(m) }),
                    el("td", { text: m.level }),
                    el("td", { text: m.text }),
                    el("td", { class: "confirmed", text: confirmedText }),
                ]);
            });
            sectionRows("messages", rows, _("No messages"));
        }, error => sectionError("messages", error));
    }

    function refresh() {
        if (state.busy)
            return Promise.resolve();
        state.busy = true;
        return Promise.all([refreshSessions(), refreshSchedule(), refreshMessages()]).then(() => {
            state.busy = false;
            document.getElementById("refreshed").textContent =
                cockpit.format(_("Updated $0"), new Date().toLocaleTimeString(locale()));
        });
    }

    // --- Audit ------------------------------------------------------------

    function auditDetails(record) {
        const skip = new Set(["time", "event", "caller", "caller_uid", "user"]);
        return Object.keys(record).filter(k => !skip.has(k)).map(k => k + "=" + plain(record[k])).join(" ");
    }

    function showAudit(event) {
        if (event)
            event.preventDefault();
        const args = ["audit"];
        const user = document.getElementById("audit-user").value.trim();
        const since = document.getElementById("audit-since").value;
        if (since)
            args.push("--since", new Date(since).toISOString());
        if (user)
            args.push("--user", user);
        return ctl(args).then(records => {
            const list = (Array.isArray(records) ? records : []).slice().reverse();
            const rows = list.map(r => el("tr", {}, [
                el("td", { text: new Date(r.time).toLocaleString(locale()) }),
                el("td", { text: r.event }),
                el("td", { text: r.caller || (r.caller_uid !== undefined ? "uid " + plain(r.caller_uid) : "") }),
                el("td", { text: plain(r.user) }),
                el("td", { class: "details", text: auditDetails(r) }),
            ]));
            sectionRows("audit", rows, _("No records"));
        }, error => sectionError("audit", error));
    }

    // --- Actions ----------------------------------------------------------

    // Runs the command once per user (everyone when users is empty) and says
    // what came of it; the tool's refusal is shown as it said it.
    function runForUsers(users, argsFor) {
        const targets = users.length ? users : [null];
        return Promise.all(targets.map(user => ctl(argsFor(user)).then(
            reply => ({ user: user, reply: reply }),
            error => ({ user: user, error: error.message }))))
            .then(results => {
                const errors = results.filter(r => r.error);
                const done = results.filter(r => r.reply);
                const plans = done.filter(r => r.reply.at !== undefined);
                const reached = done.reduce((sum, r) => sum + (r.reply.reached || 0), 0);
                if (plans.length)
                    showNotice(plans.map(r => cockpit.format(_("Logoff $0 planned for $1"), r.reply.id,
                        new Date(r.reply.at).toLocaleString(locale()))).join("\n"));
                else
                    showNotice(done.length
                        ? cockpit.format(cockpit.ngettext("Reached $0 session", "Reached $0 sessions", reached), reached) : "");
                const refused = errors.map(r => (r.user ? r.user + ": " : "") + r.error).join("\n");
                // After the refresh, which says only how the listing went.
                return refresh().then(() => {
                    showError(refused);
                    return errors.length === 0 ? true : refused;
                });
            });
    }

    function userArgs(user) {
        return user ? ["--user", user] : [];
    }

    const dialog = { ok: null };

    function openDialog(title, targets, body, okText, okClass, onOk) {
        const node = document.getElementById("dialog");
        document.getElementById("dialog-title").textContent = title;
        // A list of users, or whom the dialog's one item is for as a text.
        document.getElementById("dialog-targets").textContent = typeof targets === "string" ? targets
            : targets.length ? cockpit.format(_("Users: $0"), targets.join(", ")) : _("All users");
        document.getElementById("dialog-body").replaceChildren(...body);
        const ok = document.getElementById("dialog-ok");
        ok.textContent = okText;
        ok.className = "btn " + okClass;
        document.getElementById("dialog-error").hidden = true;
        dialog.ok = onOk;
        if (node.showModal)
            node.showModal();
        else
            node.setAttribute("open", "");
    }

    function closeDialog() {
        const node = document.getElementById("dialog");
        if (node.close)
            node.close();
        else
            node.removeAttribute("open");
        dialog.ok = null;
    }

    function field(label, input) {
        return el("label", { class: "field" }, [el("span", { text: label }), input]);
    }

    function messageDialog(rows) {
        const users = usersOf(rows);
        const text = el("textarea", { id: "message-text", rows: "3", required: "" });
        const level = el("select", { id: "message-level" }, [
            el("option", { value: "info", text: _("Information") }),
            el("option", { value: "warning", text: _("Warning") }),
            el("option", { value: "error", text: _("Error") }),
        ]);
        const ack = el("input", { type: "checkbox", id: "message-ack" });
        openDialog(_("Send message"), users, [
            field(_("Message"), text),
            field(_("Level"), level),
            el("label", { class: "check-field" }, [ack, el("span", { text: _("Ask users to confirm that they read it") })]),
        ], _("Send"), "btn-primary", () => {
            if (!text.value.trim())
                return Promise.resolve(_("The message is empty"));
            return runForUsers(users, user => ["message"].concat(userArgs(user), ["--level", level.value],
                ack.checked ? ["--ack"] : [], ["--", text.value]));
        });
        text.focus();
    }

    function extendDialog(rows) {
        const users = usersOf(rows);
        const minutes = el("input", { type: "number", id: "extend-minutes", min: "1", value: "30", required: "" });
        openDialog(_("Extend sessions"), users, [field(_("Minutes to add"), minutes)], _("Extend"), "btn-primary",
            () => runForUsers(users, user => ["extend"].concat(userArgs(user), [String(Math.round(Number(minutes.value) * 60))])));
    }

    function logoffDialog(rows) {
        const users = usersOf(rows);
        openDialog(_("Log off"), users, [
            el("p", { class: "warning-text", text: _("These users are logged off now. Unsaved work in their sessions is lost.") }),
        ], _("Log off"), "btn-danger", () => runForUsers(users, user => ["logoff"].concat(userArgs(user))));
    }

    function planDialog(rows) {
        const users = usersOf(rows);
        const when = el("select", { id: "plan-when" }, [
            el("option", { value: "in", text: _("In minutes") }),
            el("option", { value: "at", text: _("At a time of day") }),
        ]);
        const inMinutes = el("input", { type: "number", id: "plan-in", min: "1", value: "60" });
        const at = el("input", { type: "time", id: "plan-at" });
        const atField = field(_("Time"), at);
        const inField = field(_("Minutes from now"), inMinutes);
        atField.hidden = true;
        when.addEventListener("change", () => {
            atField.hidden = when.value !== "at";
            inField.hidden = when.value !== "in";
        });
        const warnings = el("input", { type: "text", id: "plan-warn", value: kDefaultWarnings });
        const message = el("input", { type: "text", id: "plan-message" });
        const noLogins = el("input", { type: "checkbox", id: "plan-no-new-logins" });
        openDialog(_("Plan a logoff"), users, [
            field(_("When"), when), inField, atField,
            field(_("Warnings before"), warnings),
            field(_("Message"), message),
            el("label", { class: "check-field" }, [noLogins, el("span", { text: _("No new logins from the first warning on") })]),
        ], _("Plan logoff"), "btn-primary", () => {
            const timing = when.value === "at" ? ["--at", at.value] : ["--in", String(Math.round(Number(inMinutes.value))) + "m"];
            const extra = [];
            if (warnings.value.trim())
                extra.push("--warn", warnings.value.trim());
            if (message.value.trim())
                extra.push("--message", message.value.trim());
            if (noLogins.checked)
                extra.push("--no-new-logins");
            return runForUsers(users, user => ["logoff"].concat(userArgs(user), timing, extra));
        });
    }

    function cancelPlan(plan) {
        openDialog(_("Cancel planned logoff"), targetText(plan), [
            el("p", { text: cockpit.format(_("Planned logoff $0 at $1 will be cancelled."), plan.id, new Date(plan.at).toLocaleString(locale())) }),
        ], _("Cancel logoff"), "btn-danger", () => ctl(["schedule", "--cancel", plan.id]).then(
            () => refresh().then(() => true),
            error => { showError(error.message); return error.message; }));
    }

    // --- Start ------------------------------------------------------------

    function start() {
        cockpit.translate();
        document.getElementById("filter").addEventListener("input", event => {
            state.filter = event.target.value;
            renderSessions();
        });
        document.getElementById("send-message").addEventListener("click", () => messageDialog(selectedRows()));
        document.getElementById("extend").addEventListener("click", () => extendDialog(selectedRows()));
        document.getElementById("log-off").addEventListener("click", () => logoffDialog(selectedRows()));
        document.getElementById("plan-logoff").addEventListener("click", () => planDialog(selectedRows()));
        document.getElementById("audit-form").addEventListener("submit", showAudit);
        document.getElementById("dialog-cancel").addEventListener("click", closeDialog);
        document.getElementById("dialog-form").addEventListener("submit", event => {
            event.preventDefault();
            if (!dialog.ok)
                return closeDialog();
            const ok = document.getElementById("dialog-ok");
            ok.disabled = true;
            // true when done, else why not: said in the dialog too, the
            // banner is behind it.
            dialog.ok().then(done => {
                ok.disabled = false;
                if (done === true)
                    return closeDialog();
                const error = document.getElementById("dialog-error");
                error.textContent = done;
                error.hidden = false;
            });
        });
        refresh().then(() => showAudit());
        window.setInterval(refresh, kRefreshMs);
    }

    // The benchmark renders a given listing without the tool.
    window.velmoraSessions = {
        render: function (rows) {
            state.rows = rows;
            state.error = null;
            renderSessions();
        },
    };

    if (document.readyState === "loading")
        document.addEventListener("DOMContentLoaded", start);
    else
        start();
}());
