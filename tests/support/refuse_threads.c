/* Preloaded into a process to make every new thread fail the way a system
   out of threads does: pthread_create answers EAGAIN. */
#include <errno.h>
#include <pthread.h>

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument)
{
    (void) thread;
    (void) attributes;
    (void) start;
    (void) argument;
    return EAGAIN;
}
