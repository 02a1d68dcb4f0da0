/* A caller's address space held beyond the call that made it current, so a
 * kernel thread can copy to or from that caller later. */
#pragma once

struct mm_struct;
struct task_struct;

/* The address space of task's caller with a reference of its own, or NULL
 * (outside a served call, a kernel thread, or a task other than current). */
struct mm_struct *get_task_mm(struct task_struct *task);
void mmput(struct mm_struct *mm);

/* While in use, copy_to_user and copy_from_user on this thread go to mm's
 * caller. Once that caller is gone (its call or connection ended) they copy
 * nothing and return the full count. */
void kthread_use_mm(struct mm_struct *mm);
void kthread_unuse_mm(struct mm_struct *mm);
