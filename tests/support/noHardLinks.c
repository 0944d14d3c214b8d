/* Preloaded into the program by a test (LD_PRELOAD) to stand for a file
   system that can neither rename without replacing nor make hard links, as
   some network and removable-disk file systems are. */

#include <errno.h>

int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, unsigned int flags)
{
    (void)olddirfd;
    (void)oldpath;
    (void)newdirfd;
    (void)newpath;
    (void)flags;
    errno = EINVAL;
    return -1;
}

int link(const char *oldpath, const char *newpath)
{
    (void)oldpath;
    (void)newpath;
    errno = EPERM;
    return -1;
}
