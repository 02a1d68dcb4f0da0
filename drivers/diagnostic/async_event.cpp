/* Asynchronous events between the holders of the management device. */
#include "diagnostic/async_event.h"

#include "diagnostic/pxmdebug.h"
#include "pxm_ioctl.h"

LIST_HEAD(process_list);
static struct semaphore reg_mutex;

int async_init(void)
{
    sema_init(&reg_mutex, 1);
    INIT_LIST_HEAD(&process_list);
    return 0;
}

static void ae_nomem(size_t n)
{
    PXM_ERR(pxm_st.debug, "async_event : Could not allocate the requested memory of %llu bytes\n",
            (unsigned long long)n);
}

static void ae_bad_user(const char *ioctl)
{
    PXM_ERR(pxm_st.debug, "async_event : Invalid user buffer provided for %s ioctl\n", ioctl);
}

int async_event_register(struct file *file)
{
    struct ae_queue *q = (struct ae_queue *)kzalloc(sizeof(*q), GFP_KERNEL);
    struct ae_notify_entry *e = (struct ae_notify_entry *)kzalloc(sizeof(*e), GFP_KERNEL);

    if (!q || !e) {
        ae_nomem(!q ? sizeof(*q) : sizeof(*e));
        kfree(q);
        kfree(e);
        return -ENOMEM;
    }
    init_waitqueue_head(&q->wq);
    atomic_set(&q->count, 0);
    INIT_LIST_HEAD(&q->events);
    sema_init(&q->sem, 1);
    e->notify = async_event_notify;
    e->arg = q;

    down(&reg_mutex);
    if (file->private_data) {
        up(&reg_mutex);
        kfree(q);
        kfree(e);
        PXM_ERR(pxm_st.debug, "async_event : Process is already registered\n");
        return -EEXIST;
    }
    list_add_tail(&e->link, &process_list);
    file->private_data = q;
    up(&reg_mutex);
    return 0;
}

static void ae_free_event(struct ae_event *ev)
{
    kfree(ev->data);
    kfree(ev);
}

void async_event_unregister_nolock(struct file *file, struct ae_queue *q)
{
    struct ae_notify_entry *e, *found = nullptr;
    struct ae_event *ev, *tmp;

    list_for_each_entry(e, &process_list, link) {
        if (e->arg == q) {
            found = e;
            break;
        }
    }
    if (!found)
        PXM_ERR(pxm_st.debug, "async_event : Process is not registered for events\n");
    down(&q->sem);
    list_for_each_entry_safe(ev, tmp, &q->events, link) {
        list_del(&ev->link);
        ae_free_event(ev);
    }
    up(&q->sem);
    if (found) {
        list_del(&found->link);
        kfree(found);
    }
    kfree(q);
    file->private_data = nullptr;
}

void async_event_unregister(struct file *file)
{
    down(&reg_mutex);
    struct ae_queue *q = (struct ae_queue *)file->private_data;
    if (q) {
        if (q->users)
            q->unreg_pending = 1;
        else
            async_event_unregister_nolock(file, q);
    }
    up(&reg_mutex);
}

void async_event_notify(const struct async_event *ev, struct ae_queue *q)
{
    struct ae_event *qe = (struct ae_event *)kzalloc(sizeof(*qe), GFP_KERNEL);
    if (!qe) {
        ae_nomem(sizeof(*qe));
        return;
    }
    qe->type = ev->type;
    qe->subtype = ev->subtype;
    qe->length = ev->length;
    if (ev->length) {
        qe->data = kmalloc(ev->length, GFP_KERNEL);
        if (!qe->data) {
            ae_nomem(ev->length);
            kfree(qe);
            return;
        }
        memcpy(qe->data, (const void *)(uintptr_t)ev->data, ev->length);
    }
    down(&q->sem);
    list_add_tail(&qe->link, &q->events);
    atomic_inc(&q->count);
    up(&q->sem);
    wake_up(&q->wq);
}

int async_event_put_kernel(const struct async_event *ev)
{
    struct ae_notify_entry *e;

    if (ev->version != ASYNC_EVENT_VERSION)
        return -EINVAL;
    down(&reg_mutex);
    list_for_each_entry(e, &process_list, link)
        e->notify(ev, e->arg);
    up(&reg_mutex);
    return 0;
}

int async_event_put_user(const struct async_event __user *uev)
{
    struct async_event ev;

    if (copy_from_user(&ev, uev, sizeof(ev))) {
        ae_bad_user("ASYNC_EVENT_PUT_USER");
        return -EFAULT;
    }
    if (ev.version != ASYNC_EVENT_VERSION)
        return -EINVAL;

    /* A zero-length event carries no data and needs no copy. */
    void *data = nullptr;
    if (ev.length) {
        data = kmalloc(ev.length, GFP_KERNEL);
        if (!data)
            return -ENOMEM;
        if (copy_from_user(data, (const void __user *)(uintptr_t)ev.data, ev.length)) {
            ae_bad_user("ASYNC_EVENT_PUT_USER");
            kfree(data);
            return -EFAULT;
        }
    }
    ev.data = (u64)(uintptr_t)data;
    int rc = async_event_put_kernel(&ev);
    kfree(data);
    return rc;
}

void ae_user_put(struct file *file)
{
    down(&reg_mutex);
    struct ae_queue *q = (struct ae_queue *)file->private_data;
    if (!--q->users && q->unreg_pending)
        async_event_unregister_nolock(file, q);
    up(&reg_mutex);
}

int async_event_get(struct file *file, struct async_event __user *uev)
{
    struct async_event req;

    if (copy_from_user(&req, uev, sizeof(req))) {
        ae_bad_user("ASYNC_EVENT_GET");
        return -EFAULT;
    }
    if (req.version != ASYNC_EVENT_VERSION)
        return -EINVAL;

    down(&reg_mutex);
    struct ae_queue *q = (struct ae_queue *)file->private_data;
    if (!q || q->unreg_pending) {
        up(&reg_mutex);
        PXM_ERR(pxm_st.debug, "async_event : Process is not registered for events\n");
        return -ENOENT;
    }
    q->users++;
    up(&reg_mutex);

    int rc = 0;
    if (wait_event_interruptible_exclusive(q->wq, atomic_read(&q->count) > 0)) {
        rc = -EINTR;
        goto out;
    }

    {
        struct async_event ans = {};
        down(&q->sem);
        if (list_empty(&q->events)) {
            up(&q->sem);
            rc = -ENOENT;
            goto out;
        }
        struct ae_event *ev = list_first_entry(&q->events, struct ae_event, link);
        u64 n = ev->length < req.length ? ev->length : req.length;
        if (n && copy_to_user((void __user *)(uintptr_t)req.data, ev->data, n)) {
            up(&q->sem);
            ae_bad_user("ASYNC_EVENT_GET");
            rc = -EFAULT;
            goto out;
        }
        ans.version = ASYNC_EVENT_VERSION;
        ans.type = ev->type;
        ans.subtype = ev->subtype;
        ans.length = n;
        ans.data = req.data;
        list_del(&ev->link);
        atomic_dec(&q->count);
        up(&q->sem);
        ae_free_event(ev);

        if (copy_to_user(uev, &ans, sizeof(ans))) {
            ae_bad_user("ASYNC_EVENT_GET");
            rc = -EFAULT;
        }
    }
out:
    ae_user_put(file);
    return rc;
}
