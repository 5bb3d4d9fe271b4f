/* A PKCS#11 module for the signing tests that puts a real one (TOKEN_STAND_IN_MODULE) in front of
 * sign and shows states SoftHSM2 never reaches: TOKEN_STAND_IN_FLAGS flips bits of each token's
 * flags (a locked PIN, a last try, no login needed), and TOKEN_STAND_IN_FAIL=NAME=CODE has the
 * call NAME return CODE (a token pulled out, a PIN locked on this try), and TOKEN_STAND_IN_SAY is
 * written on both streams as the module loads, the way some modules talk.
 * All else, the signing included, is the real module's. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <p11-kit/pkcs11.h>

static CK_FUNCTION_LIST ours;
static CK_FUNCTION_LIST_PTR real;

/* The code the call named fails with, or CKR_OK. */
static CK_RV failure(const char* name)
{
    const char* fail = getenv("TOKEN_STAND_IN_FAIL");
    size_t length = strlen(name);
    if (fail == NULL || strncmp(fail, name, length) != 0 || fail[length] != '=') {
        return CKR_OK;
    }
    return strtoul(fail + length + 1, NULL, 0);
}

static CK_RV get_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info)
{
    CK_RV rv = failure("C_GetTokenInfo");
    const char* flags = getenv("TOKEN_STAND_IN_FLAGS");
    if (rv == CKR_OK) {
        rv = real->C_GetTokenInfo(slot, info);
    }
    if (rv == CKR_OK && flags != NULL) {
        info->flags ^= strtoul(flags, NULL, 0);
    }
    return rv;
}

static CK_RV find_objects_init(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count)
{
    CK_RV rv = failure("C_FindObjectsInit");
    return rv != CKR_OK ? rv : real->C_FindObjectsInit(session, templ, count);
}

static CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin,
                   CK_ULONG pin_length)
{
    CK_RV rv = failure("C_Login");
    return rv != CKR_OK ? rv : real->C_Login(session, user, pin, pin_length);
}

static CK_RV sign_init(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
    CK_RV rv = failure("C_SignInit");
    return rv != CKR_OK ? rv : real->C_SignInit(session, mechanism, key);
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    const char* say = getenv("TOKEN_STAND_IN_SAY");
    if (say != NULL) {
        printf("%s", say);
        fprintf(stderr, "%s\n", say);
    }
    if (real == NULL) {
        const char* path = getenv("TOKEN_STAND_IN_MODULE");
        void* module = path != NULL ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : NULL;
        CK_C_GetFunctionList get = NULL;
        if (module == NULL) {
            return CKR_GENERAL_ERROR;
        }
        *(void**)&get = dlsym(module, "C_GetFunctionList");
        if (get == NULL || get(&real) != CKR_OK) {
            real = NULL;
            return CKR_GENERAL_ERROR;
        }
        ours = *real;
        ours.C_GetTokenInfo = get_token_info;
        ours.C_FindObjectsInit = find_objects_init;
        ours.C_Login = login;
        ours.C_SignInit = sign_init;
    }
    *list = &ours;
    return CKR_OK;
}
