# SPDX-License-Identifier: MIT
"""gdb commands for vaivel's firmware.

    (gdb) source tools/gdb/vaivel.py
    (gdb) vaivel-tasks

vaivel-tasks lists the kernel's tasks, read from the kernel's own
structures through their symbols: each task's control block, name, state,
priority and stack high-water mark (the least free stack it has had, in
words, counted as uxTaskGetStackHighWaterMark counts it: the fill bytes left
at the far end of its stack). It works on both kernels of the simulator (the
project's kernel model and FreeRTOS V7.1.0 on the sim port, in a host node
under gdbserver) and on the image (FreeRTOS V7.1.0 on the Cortex-M3, in an
image node through the core's GDB stub, or on the board).

States: running (the kernel's current task), ready, pending (made ready
while the scheduler was suspended), blocked (waiting with a timeout, in a
delayed list), waiting (in the suspended list but waiting on a queue or
semaphore for ever), suspended, deleted (waiting for the idle task to free
it).
"""

import gdb

STACK_FILL = 0xA5
MAX_TASKS = 256  # a list longer than this is taken for a corrupt one


class Layout:
    """Where one kernel keeps its lists and what its fields are called."""

    def __init__(self, kernel, symbols, fields):
        self.kernel = kernel
        self.symbols = symbols
        self.fields = fields


FREERTOS = Layout(
    "FreeRTOS V7.1.0",
    {
        "ready": "pxReadyTasksLists",
        "delayed": ["xDelayedTaskList1", "xDelayedTaskList2"],
        "pending": "xPendingReadyList",
        "suspended": "xSuspendedTaskList",
        "deleted": "xTasksWaitingTermination",
        "tick": "xTickCount",
    },
    {
        "end": "xListEnd", "next": "pxNext", "owner": "pvOwner", "container": "pvContainer",
        "generic": "xGenericListItem", "event": "xEventListItem", "name": "pcTaskName",
        "priority": "uxPriority", "base": "uxBasePriority", "stack": "pxStack", "top": "pxTopOfStack",
        "depth": None,
    },
)

# The kernel model (sim/kernel/src/tasks.cpp) keeps the same lists, with
# names of its own, in its file's unnamed namespace.
MODEL = Layout(
    "vaivel kernel model",
    {
        "ready": "ready",
        "delayed": ["delayed_a", "delayed_b"],
        "pending": "pending_ready",
        "suspended": "suspended_list",
        "deleted": "waiting_termination",
        "tick": "tick_count",
    },
    {
        "end": "end", "next": "next", "owner": "owner", "container": "container",
        "generic": "generic", "event": "event", "name": "name",
        "priority": "uxPriority", "base": "uxBasePriority", "stack": "pxStack", "top": "pxTopOfStack",
        "depth": "stack_depth",
    },
)


class KernelNotFound(gdb.GdbError):
    pass


def _static(name, file_hint):
    """A variable of file scope: the one of the kernel's tasks source when
    several files have one of that name."""
    candidates = []
    for spelled in (name, "(anonymous namespace)::" + name):
        try:
            candidates += list(gdb.lookup_static_symbols(spelled))
        except (AttributeError, gdb.error):
            sym = gdb.lookup_static_symbol(spelled)
            if sym is not None:
                candidates.append(sym)
        sym = gdb.lookup_global_symbol(spelled)
        if sym is not None:
            candidates.append(sym)
    for sym in candidates:
        if sym.symtab is not None and sym.symtab.filename.endswith(file_hint):
            return sym.value()
    if candidates:
        return candidates[0].value()
    return None


def _detect():
    current = _static("pxCurrentTCB", "tasks.c")
    if _static("pxReadyTasksLists", "tasks.c") is not None:
        return FREERTOS, "tasks.c", current
    if _static("ready", "kernel/src/tasks.cpp") is not None and current is not None:
        return MODEL, "kernel/src/tasks.cpp", current
    if current is None:
        raise KernelNotFound("vaivel-tasks: no kernel here: pxCurrentTCB is not a symbol of this program "
                             "(load the node program or the image with its debug information)")
    raise KernelNotFound("vaivel-tasks: pxCurrentTCB is there, but not the kernel's task lists "
                         "(built without debug information?)")


def _walk(lst, f):
    """The owners of a kernel list's items, in list order."""
    end = lst[f["end"]]
    end_addr = int(end.address)
    item = end[f["next"]]
    for _ in range(MAX_TASKS):
        if int(item) == end_addr or int(item) == 0:
            return
        yield item.dereference()[f["owner"]]
        item = item.dereference()[f["next"]]
    raise gdb.GdbError("vaivel-tasks: a task list does not come back to its end: corrupt?")


def _free_words(tcb, f, word):
    """Fill bytes left at the far end of the stack, in stack words, as the
    kernel counts them."""
    start = int(tcb[f["stack"]])
    top = int(tcb[f["top"]])
    limit = top - start if top > start else 0
    if f["depth"] is not None:
        limit = int(tcb[f["depth"]]) * word
    if limit <= 0 or limit > (1 << 20):
        limit = 1 << 16
    inferior = gdb.selected_inferior()
    count = 0
    chunk = 256
    while count < limit:
        try:
            data = bytes(inferior.read_memory(start + count, min(chunk, limit - count)))
        except gdb.MemoryError:
            break
        for b in data:
            if b != STACK_FILL:
                return count // word
            count += 1
    return count // word


def _name(tcb, f):
    raw = tcb[f["name"]]
    out = []
    lo, hi = raw.type.range()
    for i in range(lo, hi + 1):
        c = int(raw[i]) & 0xFF
        if c == 0:
            break
        out.append(chr(c) if 0x20 <= c < 0x7F else "\\x%02x" % c)
    return "".join(out)


def kernel_tasks():
    """(kernel name, tick, [task dict]) of the program being debugged."""
    layout, hint, current = _detect()
    f = layout.fields
    s = layout.symbols
    tcb_type = current.type.unqualified().strip_typedefs().target()
    # The stack word: what the control block's first member points to.
    layout_word = tcb_type.fields()[0].type.strip_typedefs().target().sizeof
    current_addr = int(current)
    lists = []
    ready = _static(s["ready"], hint)
    lo, hi = ready.type.strip_typedefs().range()
    for p in range(lo, hi + 1):
        lists.append(("ready", ready[p]))
    lists.append(("pending", _static(s["pending"], hint)))
    for d in s["delayed"]:
        lists.append(("blocked", _static(d, hint)))
    for key, state in (("suspended", "suspended"), ("deleted", "deleted")):
        lst = _static(s[key], hint)
        if lst is not None:  # compiled out by the configuration
            lists.append((state, lst))
    tasks = []
    seen = set()
    for state, lst in lists:
        if lst is None:
            continue
        for owner in _walk(lst, f):
            addr = int(owner)
            if addr in seen:
                continue
            seen.add(addr)
            tcb = owner.cast(tcb_type.pointer()).dereference()
            st = state
            if addr == current_addr and state == "ready":
                st = "running"
            if state == "suspended" and int(tcb[f["event"]][f["container"]]) != 0:
                st = "waiting"
            prio = int(tcb[f["priority"]])
            base = prio
            try:
                base = int(tcb[f["base"]])
            except gdb.error:
                pass
            tasks.append({
                "tcb": addr, "name": _name(tcb, f), "state": st, "priority": prio, "base": base,
                "free": _free_words(tcb, f, layout_word),
            })
    tick = _static(s["tick"], hint)
    return layout.kernel, (int(tick) if tick is not None else None), tasks, current_addr


class VaivelTasks(gdb.Command):
    """List the kernel's tasks: name, state, priority, stack high-water mark.

Usage: vaivel-tasks
Reads the kernel's own task lists (the kernel model's, or FreeRTOS V7.1.0's
pxReadyTasksLists, xDelayedTaskList1/2, xPendingReadyList,
xSuspendedTaskList, xTasksWaitingTermination and pxCurrentTCB). The stack
column is the high-water mark as uxTaskGetStackHighWaterMark gives it: the
least free stack the task has had, in words."""

    def __init__(self):
        super().__init__("vaivel-tasks", gdb.COMMAND_STATUS)

    def invoke(self, arg, from_tty):
        if arg.strip():
            raise gdb.GdbError("vaivel-tasks takes no argument")
        kernel, tick, tasks, current = kernel_tasks()
        head = "%d task%s (%s" % (len(tasks), "" if len(tasks) == 1 else "s", kernel)
        if tick is not None:
            head += ", tick %d" % tick
        if current == 0:
            head += ", the scheduler has not started"
        gdb.write(head + ")\n")
        gdb.write("  %-18s %-14s %-10s %8s %11s\n" % ("TCB", "name", "state", "priority", "stack free"))
        for t in tasks:
            prio = str(t["priority"])
            if t["base"] != t["priority"]:
                prio += " (%d)" % t["base"]
            gdb.write("%s %-18s %-14s %-10s %8s %5d words\n" % (
                "*" if t["state"] == "running" else " ", "0x%x" % t["tcb"], t["name"], t["state"], prio,
                t["free"]))


VaivelTasks()
