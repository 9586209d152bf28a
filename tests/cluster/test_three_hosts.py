"""Faults on three simulated hosts: the producer's server killed, a host
partitioned and healed, a node of a three-replica work queue killed. Each
test prints its loss and recovery figures (pytest -s shows them)."""

from __future__ import annotations

import time


ACK_WAIT_S = 5.0  # the pull consumer's acknowledgement wait


def missing(items: list[int], count: int) -> int:
    return count - len(set(i for i in items if 0 <= i < count))


def longest_gap_after(arrivals: list[float], since: float) -> float:
    """The longest silence between blocks from shortly before since on: the
    time the fault cost this receiver."""
    times = [t for t in arrivals if t >= since - 0.5]
    return max((b - a for a, b in zip(times, times[1:])), default=float("nan"))


def restore(cluster, i: int) -> None:
    cluster.start_server(i)
    cluster.wait_server(i)


def test_producer_server_killed_both_sides_continue(cluster):
    name = "killprod"
    count, rate = 600, 100.0  # six seconds of blocks
    subs = [cluster.spawn(h, "sub", cluster.endpoint(h, name), "9") for h in (2, 3)]
    for s in subs:
        cluster.wait_ready(s)
    pub = cluster.spawn(1, "pub", cluster.endpoint(1, name), str(count), str(rate))
    time.sleep(2.0)
    killed_at = time.time()
    cluster.kill_server(1)
    sent = cluster.result(pub)
    received = [cluster.result(s) for s in subs]
    restore(cluster, 1)
    for h, r in zip((2, 3), received):
        assert r["bad"] == 0, "a received block was damaged"
        after = [i for i in r["items"] if i > count * 0.6]
        assert after, f"host {h} received nothing after the kill"
        print(f"\nkill producer's server: host {h} lost {missing(r['items'], count)} of {count} "
              f"blocks, longest gap {longest_gap_after(r['arrivals'], killed_at):.2f} s, "
              f"producer send failures {count - len(sent['ok'])}, "
              f"producer reconnects {sent['reconnects']}")
    assert sent["reconnects"] >= 1


def test_partitioned_host_turns_disconnected_and_resumes(cluster):
    name = "partition"
    count, rate = 1200, 100.0  # twelve seconds of blocks
    # connected to a remote server first: a local one is reached over the
    # loopback device, which no partition cuts
    sub = cluster.spawn(3, "sub", cluster.endpoint(2, name), "16")
    cluster.wait_ready(sub)
    pub = cluster.spawn(1, "pub", cluster.endpoint(1, name), str(count), str(rate))
    time.sleep(2.0)
    cut_at = time.time()
    cluster.partition(3)
    time.sleep(5.0)
    healed_at = time.time()
    cluster.heal(3)
    sent = cluster.result(pub)
    r = cluster.result(sub)
    assert r["bad"] == 0
    downs = [t for t, c in r["states"] if c == 0 and cut_at <= t]
    late = [i for i in r["items"] if i >= count * 0.75]
    assert late, "the partitioned host's subscriber did not resume"
    assert downs, f"dp_ctx_connected never turned 0 during the partition: {r['states']}"
    # two missed pings a second apart, plus the scheduling of a loaded host
    assert downs[0] - cut_at <= 4.0, f"the loss was noticed after {downs[0] - cut_at:.1f} s"
    assert r["states"][-1][1] == 1, "not connected at the end"
    noticed = f"{downs[0] - cut_at:.2f} s" if downs else "not within the partition"
    # The host's own server is reached over loopback, which the partition
    # does not cut: the handle may be back (to a cut-off server) before the heal.
    rejoined = [t for t, c in r["states"] if c == 1 and t > downs[0]]
    back = f"{rejoined[0] - cut_at:.2f} s after the cut" if rejoined else "never"
    print(f"\npartition host 3 (5 s): connected 0 after {noticed}, 1 again {back}; "
          f"reconnects {r['reconnects']}; longest gap {longest_gap_after(r['arrivals'], cut_at):.2f} s; "
          f"lost {missing(r['items'], count)} of {count} "
          f"blocks ({len(sent['ok'])} sent)")


def test_r3_work_queue_survives_a_node_kill(cluster):
    name = "r3queue"
    count, rate = 400, 80.0
    env = {"VANTREL_JS_REPLICAS": "3"}
    workers = [cluster.spawn(h, "pull", cluster.endpoint(h, name), "16", **env) for h in (2, 3)]
    for w in workers:
        cluster.wait_ready(w)
    push = cluster.spawn(1, "push", cluster.endpoint(1, name), str(count), str(rate), **env)
    time.sleep(2.0)
    cluster.kill_server(3)
    killed_at = time.time()
    pushed = cluster.result(push, timeout_s=180)
    done = [cluster.result(w, timeout_s=180) for w in workers]
    restore(cluster, 3)
    processed: dict[int, int] = {}
    first_seen: dict[int, float] = {}
    for d in done:
        assert d["bad"] == 0
        for item, at in zip(d["items"], d["arrivals"]):
            processed[item] = processed.get(item, 0) + 1
            first_seen[item] = min(first_seen.get(item, at), at)
    lost = [i for i in pushed["ok"] if i not in processed]
    assert not lost, f"items pushed with DP_OK but never processed: {lost[:20]}"
    # Acknowledgements are fire-and-forget: an item first taken within the
    # acknowledgement wait (5 s) before the kill, or while the consumer's
    # leadership moved after it (an acknowledgement sent then is lost the
    # same way; on a loaded machine that took over 3 s), may come again. So
    # may an item whose push failed after the server had stored it, since
    # the producer pushes it once more.
    twice = [i for i, n in processed.items() if n > 1]
    retried = set(pushed.get("retried", []))
    unexplained = [i for i in twice if i not in retried and
                   not killed_at - ACK_WAIT_S - 1.0 <= first_seen[i] <= killed_at + ACK_WAIT_S + 1.0]
    assert not unexplained, f"items processed twice without a kill to explain it: {unexplained[:20]}"
    redelivered = sum(n - 1 for n in processed.values() if n > 1)
    gaps = [longest_gap_after(d["arrivals"], killed_at) for d in done]
    print(f"\nR3 work queue, node 3 killed: longest gap per worker "
          f"{', '.join(f'{g:.2f} s' for g in gaps)}; {len(pushed['ok'])} pushed, "
          f"{pushed['retries']} push retries, {redelivered} redelivered, 0 lost")


def test_striped_stream_spread_over_the_hosts_arrives_in_order(cluster):
    """Three stripes from host 1, each starting at another host's server and
    crossing the delayed links and routes; a striped subscriber on host 2
    gets every block in order, a plain one on host 3 every block."""
    name = "striped"
    count, rate = 400, 200.0
    striped = cluster.spawn(2, "sub", cluster.endpoint(2, name) + "?stripes=3", "5")
    plain = cluster.spawn(3, "sub", cluster.endpoint(3, name), "5")
    for s in (striped, plain):
        cluster.wait_ready(s)
    pub = cluster.spawn(1, "pub", cluster.endpoint(1, name) + "?stripes=3", str(count), str(rate))
    sent = cluster.result(pub)
    in_order, any_order = cluster.result(striped), cluster.result(plain)
    assert len(sent["ok"]) == count
    for r in (in_order, any_order):
        assert r["bad"] == 0, "a received block was damaged"
        assert missing(r["items"], count) == 0
    assert in_order["items"] == list(range(count)), "the striped subscriber's blocks are out of order"
    print(f"\nstriped over three hosts: {count} blocks in order; the plain subscriber got them "
          f"{'in' if any_order['items'] == list(range(count)) else 'out of'} order")
