/*
 * The hand-over after the positive reply, as threads that share only atomics: the accept loop
 * on the main thread, the watchdog, the pipe watch and the end of a running relay, with the
 * phase word (phase and generation), g_deadline, g_first, the relay's completed flag, and the
 * log's last-line claim that quit makes. Each step names the code it stands for (file, function,
 * statement). One Promela statement is one atomic access of the code; a d_step is one atomic
 * operation too (the load of the phase word, a compare-and-swap), plus ghost updates that only
 * the checks read. All atomics of the code are sequentially consistent, as here.
 *
 * Time is counted in ticks: g_deadline is "now + 1" when it is set (30 s or 30 min ahead, both
 * only "later than now"), and the clock process moves now forward up to TICKS. CLIENTS bounds
 * how many times accept returns. Built with
 *   -DNO_GENERATION  the main thread's moves keep the generation: the ABA of the watchdog's swap
 *   -DNO_LOG_GUARD   quit and logline ignore the last-line claim (lines after the exit line)
 *   -DPROGRESS       frozen clock, silent pipe, good clients only: for the progress claim
 *
 * Safety (assertions, checked by "pan" without a claim):
 *   - the watchdog claims the exit only in PHASE_ACCEPT or PHASE_ADMIT, with no relay running,
 *     and only when the deadline now in force has passed (a stale one, read before the main
 *     thread admitted a reconnection, must not end the process);
 *   - exactly one thread ends the process: the first quit goes on, a later one sleeps (a
 *     TerminateProcess stops every thread: "unless { ended }"), and its line is the last line
 *     of the log, no line of another thread after it;
 *   - the exit code matches: 20 on a deadline before any relay completed, 0 on one after.
 * Progress (ltl relay_starts, with weak fairness): a client that comes is relayed.
 * Left out: the spawn failures at the start of the loop (quit(21), one more quit like the pipe
 * watch's), the stall watch (ended at stage 19), and what the relay carries.
 */

#define PHASE_ACCEPT 0
#define PHASE_ADMIT  1
#define PHASE_RELAY  2
#define PHASE_QUIT   3

#ifndef CLIENTS
#define CLIENTS 3
#endif
#ifdef PROGRESS
#define TICKS 0
#endif
#ifndef TICKS
#define TICKS 3
#endif

#define EXIT_IDLE      0  /* "idle timeout — exit" */
#define EXIT_PIPE      0  /* "control pipe bye — exit", "control pipe closed — exit" */
#define EXIT_ACCEPT   15  /* "accept failed WSAErr=%d" */
#define EXIT_NO_CLIENT 20 /* "no local connection within 30s — abort" */

/* Shared state of the code. */
byte phase = PHASE_RELAY; /* g_phase & PHASE_MASK (state.cpp: initial PHASE_RELAY) */
byte gen = 0;             /* g_phase >> 2, the generation */
byte deadline = 0;        /* g_deadline */
bit first = 1;            /* g_first */
bit quitting = 0;         /* g_quitting */
byte log_busy = 0;        /* g_log_busy */
bit relay_running = 0;    /* both pumps are running: what ends them is the relay's end */

/* The world. */
byte now = 0;             /* os_tick64, in ticks */
bit ended = 0;            /* os_terminate_process has run: every thread stops */

/* Ghosts: what the assertions and the claim look at. */
byte exit_code = 255;
byte enders = 0;          /* threads that called os_terminate_process */
byte last_writer = 255;   /* _pid of the thread that wrote the last line */
bit exit_line_written = 0;
bit relay_completed = 0;  /* some relay in which both pumps ran has ended */
bit came = 0;             /* a client that presented the nonce is being dealt with */
bit relayed = 0;          /* ...and its relay has begun (PHASE_RELAY) */

/* log.cpp, logline: g_log_busy.fetch_add; if (g_quitting.load() == 0) write_line; fetch_sub. */
inline logline() {
    log_busy++;
#ifdef NO_LOG_GUARD
    true ->
#else
    if
    :: quitting -> skip
    :: else ->
#endif
        /* write_line: the one os_write of the line */
        d_step { assert(!exit_line_written); last_writer = _pid }
#ifndef NO_LOG_GUARD
    fi;
#endif
    log_busy--
}

/* ending.cpp, quit: if (!log_claim_last_line()) sleep for ever; log_last_line; terminate. */
inline quit(code) {
#ifdef NO_LOG_GUARD
    true ->
#else
    /* log.cpp, log_claim_last_line: g_quitting.compare_exchange_strong(0, 1) */
    if
    :: d_step { !quitting -> quitting = 1 } ->
       /* while (g_log_busy.load() != 0) os_sleep(1) */
       (log_busy == 0);
#endif
       /* log_last_line: write_line of the exit message */
       d_step { assert(!exit_line_written); exit_line_written = 1; last_writer = _pid };
       /* os_terminate_process(code) */
       d_step {
           assert(last_writer == _pid); /* the ender's line is the last line */
           enders++;
           assert(enders == 1);
           exit_code = code;
           ended = 1
       }
#ifndef NO_LOG_GUARD
    :: else ->
       /* another quit owns the end: for (;;) os_sleep(OS_INFINITE) */
end_quit_lost:
       false
    fi
#endif
}

/* accept_loop.cpp, end_at_deadline: g_first.load() picks the code; then quit. */
inline end_at_deadline() {
    if
    :: first ->
       assert(!relay_completed);
       quit(EXIT_NO_CLIENT)
    :: else ->
       assert(relay_completed);
       quit(EXIT_IDLE)
    fi
}

/* accept_loop.cpp, enforce_deadline: if (deadline_passed()) end_at_deadline(). On the main
 * thread, the only writer of g_deadline, so clock and deadline form one step. */
inline enforce_deadline() {
    if
    :: now > deadline -> end_at_deadline()
    :: else -> skip
    fi
}

/* accept_loop.cpp, advance_phase(from, to): word = g_phase.load(); if (phase_of(word) != from
 * || !g_phase.compare_exchange_strong(word, phase_word_after(word, to))) sleep for ever. */
inline advance_phase(from, to) {
    d_step { seen_phase = phase; seen_gen = gen };
    if
    :: d_step {
           seen_phase == from && phase == seen_phase && gen == seen_gen ->
#ifndef NO_GENERATION
           gen = (gen + 1) % 64;
#endif
           phase = to;
           seen_phase = 0;
           seen_gen = 0
       }
    :: else ->
       assert(phase == PHASE_QUIT); /* only the watchdog moves the phase behind our back */
end_phase_lost:
       false
    fi
}

proctype watchdog() {
    byte w_phase, w_gen, t, d;
    {
end_poll:
        do
        :: /* os_sleep(WATCHDOG_POLL_MS), then word = g_phase.load() */
           d_step { w_phase = phase; w_gen = gen };
           if
           :: w_phase == PHASE_ACCEPT || w_phase == PHASE_ADMIT ->
              /* deadline_passed(): os_tick64() > g_deadline.load(), two reads */
              t = now;
              d = deadline;
              if
              :: t > d ->
                 /* g_phase.compare_exchange_strong(word, (word & ~PHASE_MASK) | PHASE_QUIT) */
                 if
                 :: d_step {
                        phase == w_phase && gen == w_gen ->
                        phase = PHASE_QUIT;
                        /* the claim is sound: no relay runs, and the deadline in force
                         * (not only the one read) has passed */
                        assert(!relay_running);
                        assert(now > deadline)
                    } ->
                    end_at_deadline()
                 :: else -> skip
                 fi
              :: else -> skip
              fi
           :: else -> skip
           fi;
           d_step { w_phase = 0; w_gen = 0; t = 0; d = 0 }
        od
    } unless { ended }
}

/* pipe_watch.cpp: a failed or empty read, or "bye", ends the process with code 0. */
proctype pipe_watch() {
    {
        if
#ifndef PROGRESS
        :: quit(EXIT_PIPE)
#endif
        :: true ->
end_read:  /* the host writes nothing that counts, for ever */
           false
        fi
    } unless { ended }
}

/* What ends a running relay: a peer ends or is reset, a receive or send fails, or owed bytes
 * meet their progress deadline; both pumps stop relaying. Their drain of the sockets after
 * that (bounded) touches no shared state of the hand-over, so it is left out. */
proctype relay_end() {
    {
end_idle:
        do
        :: relay_running -> relay_running = 0
        od
    } unless { ended }
}

proctype clock() {
    {
end_clock:
        do
        :: now < TICKS -> now++
        od
    } unless { ended }
}

proctype main_thread() {
    byte expected = PHASE_RELAY;
    byte seen_phase, seen_gen;
    byte clients = 0;
    bit held = 1;      /* the held upstream socket: the first dial's, taken over from g_up */
    bit completed;

    {
        /* accept_loop: g_deadline.exchange(os_tick64() + FIRST_CLIENT_MS), before the spawns */
        deadline = now + 1;
        /* spawn(pipe_watch, ...), spawn(watchdog, ...) */
        atomic { run pipe_watch(); run watchdog() };
        do
        :: advance_phase(expected, PHASE_ACCEPT);
           /* os_wait_readable(listener + connections under admission, wait_limit): returns
              when a connection waits, proof bytes came, a budget ran out, or the wait failed */
end_accept:
           clients < CLIENTS -> clients++;
           advance_phase(PHASE_ACCEPT, PHASE_ADMIT);
           expected = PHASE_ADMIT;
           if
#ifndef PROGRESS
           :: /* nothing decided yet: a connection joined the set or sent part of its proof */
              skip
           :: /* accept failed with 10054 or 10004: "accept transient error" */
              logline();
              enforce_deadline()
           :: /* the wait failed, or any other accept error: "accept failed WSAErr=%d" */
              quit(EXIT_ACCEPT)
           :: /* admit_local gives a reason: "local peer rejected (%s)", close the client */
              logline();
              enforce_deadline()
           :: /* admitted, but no upstream held and redial_upstream fails */
              !held ->
              logline();
              enforce_deadline()
#endif
           :: /* admitted, and an upstream is held or the re-dial succeeds */
              d_step { came = 1; relayed = 0 };
              held = 1;
              advance_phase(PHASE_ADMIT, PHASE_RELAY);
              d_step { relayed = 1; came = 0 };
              /* "local client accepted — relaying" or "reconnect accepted — relaying" */
              logline();
              /* run_relay (relay.cpp) */
              if
              :: /* calloc or a CreateThread fails: "relay alloc failed" / "relay thread failed" */
                 logline();
                 completed = 0
              :: /* both pumps started */
                 relay_running = 1;
                 /* os_event_wait(done): both directions have ended */
                 !relay_running;
                 d_step { relay_completed = 1; completed = 1 }
              fi;
              if
              :: completed ->
                 /* g_deadline.exchange(os_tick64() + RECONNECT_MS) */
                 deadline = now + 1;
                 /* g_first.exchange(0) */
                 first = 0;
                 /* "relay done — waiting for reconnect" */
                 logline()
              :: else -> skip
              fi;
              held = 0;
              expected = PHASE_RELAY
           fi
        od
    } unless { ended }
}

init {
    atomic { run main_thread(); run relay_end(); run clock() }
}

/* Every client that presents the nonce gets its relay (spin -DPROGRESS; pan -a -f). */
ltl relay_starts { [] (came -> <> relayed) }
