/* Asynchronous events between holders of the management device. */
#include "pxm_dev_test.h"

#include <atomic>

#include "diagnostic/async_event.h"

namespace {

// What one get returned: its result, the event header as the ioctl left it, and the data, which is
// empty when the call failed.
struct got_event {
    long rc;
    struct async_event ev;
    std::string data;
};

/* The queues of the registered files, in registration order. */
std::vector<struct ae_queue *> queues()
{
    // The pointers lead into the live queues, so they hold only until the file is closed or its
    // unregistration completes.
    std::vector<struct ae_queue *> out;
    struct ae_notify_entry *e;
    list_for_each_entry(e, &process_list, link)
        out.push_back(e->arg);
    return out;
}

}  // namespace

class Events : public PxmDevice {
protected:
    struct plat_dev_file *open_file(int flags)
    {
        struct plat_dev_file *f = nullptr;
        EXPECT_EQ(plat_dev_open(PXM_DEVICE_NAME, flags, false, &f), 0);
        files.push_back(f);
        return f;
    }
    void TearDown() override
    {
        // A test that closes a file itself must take it out of files first, or it would be closed
        // twice here.
        for (struct plat_dev_file *f : files)
            plat_dev_close(f);
        PxmDevice::TearDown();
    }
    long put(struct plat_dev_file *f, u32 type, u32 subtype, const std::string &data, u32 version = 1)
    {
        // The event carries the address of the caller's string, which lives until the ioctl has
        // returned; an empty string gives length 0 with a non-null address.
        struct async_event ev = {version, type, subtype, 0, data.size(), (u64)(uintptr_t)data.data()};
        return plat_dev_ioctl(f, PXM_IOC_ASYNC_PUT, (unsigned long)&ev);
    }
    got_event get(struct plat_dev_file *f, size_t buf_len, u32 version = 1)
    {
        got_event g = {};
        // The '#' filling makes bytes that the ioctl counted but did not write show up in a
        // comparison.
        std::string buf(buf_len, '#');
        // The length is the room in the buffer on the way in and the bytes delivered on the way
        // out, which is why the data is cut to it only after a success.
        g.ev = {version, 0, 0, 0, buf_len, (u64)(uintptr_t)buf.data()};
        g.rc = plat_dev_ioctl(f, PXM_IOC_ASYNC_GET, (unsigned long)&g.ev);
        g.data = buf.substr(0, g.rc ? 0 : g.ev.length);
        return g;
    }
    long reg(struct plat_dev_file *f) { return plat_dev_ioctl(f, PXM_IOC_ASYNC_REGISTER, 0); }
    long unreg(struct plat_dev_file *f) { return plat_dev_ioctl(f, PXM_IOC_ASYNC_UNREGISTER, 0); }
    std::vector<struct plat_dev_file *> files;
};

TEST_F(Events, EveryRegisteredFileGetsItsOwnCopy)
{
    // The sender is open for writing only and never registers: putting an event needs write
    // access, not a queue.
    struct plat_dev_file *a = open_file(O_RDWR), *b = open_file(O_RDWR), *p = open_file(O_WRONLY);
    ASSERT_EQ(reg(a), 0);
    ASSERT_EQ(reg(b), 0);
    EXPECT_EQ(put(p, 7, 1, "hello"), 0);
    // Registered after the put, so "hello" must not reach it; its queue is the third one found
    // empty below.
    struct plat_dev_file *late = open_file(O_RDWR);
    ASSERT_EQ(reg(late), 0);

    for (struct plat_dev_file *f : {a, b}) {
        got_event g = get(f, 64);
        EXPECT_EQ(g.rc, 0);
        EXPECT_EQ(g.ev.version, 1u);
        EXPECT_EQ(g.ev.type, 7u);
        EXPECT_EQ(g.ev.subtype, 1u);
        EXPECT_EQ(g.ev.length, 5u);
        EXPECT_EQ(g.data, "hello");
    }
    std::vector<struct ae_queue *> q = queues();
    ASSERT_EQ(q.size(), 3u);
    for (struct ae_queue *e : q)
        EXPECT_EQ(atomic_read(&e->count), 0);

    /* A short buffer takes the head of the data; a zero-length event is
     * one too. */
    EXPECT_EQ(put(p, 8, 2, "hello world....."), 0);
    EXPECT_EQ(put(p, 9, 3, ""), 0);
    // The event has 16 bytes and the buffer 4: the other 12 are dropped with it, as the next get
    // already returns the event of type 9.
    got_event g = get(a, 4);
    EXPECT_EQ(g.rc, 0);
    EXPECT_EQ(g.ev.length, 4u);
    EXPECT_EQ(g.data, "hell");
    g = get(a, 4);
    EXPECT_EQ(g.rc, 0);
    EXPECT_EQ(g.ev.type, 9u);
    EXPECT_EQ(g.ev.length, 0u);
    // Each queue received two events. The first file has read both, the second none, so the counts
    // are 0 and 2.
    EXPECT_EQ(atomic_read(&q[0]->count), 0);
    EXPECT_EQ(atomic_read(&q[1]->count), 2);

    /* Closing frees the queue with what is left in it. */
    EXPECT_EQ(plat_dev_close(b), 0);
    files.erase(std::find(files.begin(), files.end(), b));
    EXPECT_EQ(queues().size(), 2u);
}

TEST_F(Events, RefusesWhatItCannotServe)
{
    struct plat_dev_file *a = open_file(O_RDWR), *ro = open_file(O_RDONLY);
    // The log starts empty, so the line counts below cover this test's calls alone.
    plat_dmesg_clear();
    EXPECT_EQ(get(a, 8).rc, -ENOENT);
    EXPECT_EQ(count_lines_with("async_event : Process is not registered for events"), 1);
    EXPECT_EQ(unreg(a), 0);     /* never registered: nothing to do */
    ASSERT_EQ(reg(a), 0);
    EXPECT_EQ(reg(a), -EEXIST);
    EXPECT_EQ(count_lines_with("async_event : Process is already registered"), 1);

    EXPECT_EQ(put(ro, 1, 1, "x"), -EPERM);
    EXPECT_EQ(put(a, 1, 1, "x", 2), -EINVAL);
    EXPECT_EQ(get(a, 8, 2).rc, -EINVAL);
    // A well-formed header whose data address is not mapped, used for a put and later for a get,
    // so only the copy of the data can fail.
    struct async_event bad = {1, 1, 1, 0, 16, (u64)(uintptr_t)unmapped_low()};
    EXPECT_EQ(plat_dev_ioctl(a, PXM_IOC_ASYNC_PUT, (unsigned long)&bad), -EFAULT);
    EXPECT_EQ(count_lines_with("async_event : Invalid user buffer provided for ASYNC_EVENT_PUT_USER ioctl"), 1);
    // The refused puts have queued nothing, not even the one that failed while its data was
    // copied.
    EXPECT_EQ(atomic_read(&queues()[0]->count), 0);

    /* An event that cannot be delivered stays queued. */
    ASSERT_EQ(put(a, 2, 2, "kept"), 0);
    EXPECT_EQ(plat_dev_ioctl(a, PXM_IOC_ASYNC_GET, (unsigned long)&bad), -EFAULT);
    EXPECT_EQ(count_lines_with("async_event : Invalid user buffer provided for ASYNC_EVENT_GET ioctl"), 1);
    EXPECT_EQ(get(a, 8).data, "kept");
}

TEST_F(Events, UnregisterWaitsForTheGetInProgress)
{
    struct plat_dev_file *a = open_file(O_RDWR), *p = open_file(O_RDWR);
    ASSERT_EQ(reg(a), 0);
    struct ae_queue *q = queues()[0];

    got_event waiting = {};
    std::thread t([&] { waiting = get(a, 16); });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The get has to be asleep before the unregistration: one that came later would be refused
    // with -ENOENT, and the test would not see the pending state.
    while (!waitqueue_active(&q->wq) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    ASSERT_TRUE(waitqueue_active(&q->wq));

    /* The unregistration is pending: new gets are refused, the waiting one
     * still gets the next event and then finishes it. */
    EXPECT_EQ(unreg(a), 0);
    // The entry stays listed while the get holds it, so the put below still reaches this queue
    // although its file no longer accepts new gets.
    EXPECT_EQ(queues().size(), 1u);
    EXPECT_EQ(get(a, 16).rc, -ENOENT);
    EXPECT_EQ(put(p, 3, 4, "late"), 0);
    t.join();
    // The thread writes waiting without a lock, so it is read only after the join.
    EXPECT_EQ(waiting.rc, 0);
    EXPECT_EQ(waiting.data, "late");
    // The last get to finish has taken the entry off the list.
    EXPECT_TRUE(queues().empty());
    EXPECT_EQ(get(a, 16).rc, -ENOENT);

    /* A signal ends a waiting get, and it no longer holds the queue. */
    ASSERT_EQ(reg(a), 0);
    // The earlier queue is gone, so the pointer must be fetched again after the new registration.
    q = queues()[0];
    std::atomic<struct task_struct *> task{nullptr};
    std::thread s([&] {
        // Stored before the get starts, so once the queue shows a sleeper the test can rely on
        // having the task.
        task = current;
        waiting = get(a, 16);
    });
    while (!waitqueue_active(&q->wq) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    ASSERT_TRUE(waitqueue_active(&q->wq));
    // The signal is set before the wake-up: a sleeper woken first would find neither an event nor
    // a signal and go back to sleep.
    plat_task_set_signal(task, true);
    wake_up(&q->wq);
    s.join();
    EXPECT_EQ(waiting.rc, -EINTR);
    // With no get left on the queue, the unregistration removes it at once instead of leaving it
    // pending.
    EXPECT_EQ(unreg(a), 0);
    EXPECT_TRUE(queues().empty());
}
