// The fake zobr library's entry points: each answers 0 and does nothing.
extern "C" {

int zobr_execute(void*)
{
    return 0;
}

#ifndef QV_FAKE_ZOBR_NO_RESTART
int zobr_restart(void*)
{
    return 0;
}
#endif

int zobr_checkpoint(void*)
{
    return 0;
}
}
