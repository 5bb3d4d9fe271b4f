/* A PKCS#11 module for the signing tests that puts a real one (TOKEN_STAND_IN_MODULE) in front of
 * sign and shows states SoftHSM2 never reaches: TOKEN_STAND_IN_FLAGS flips bits of each token's
 * flags (a locked PIN, a last try), and TOKEN_STAND_IN_FAIL=sign fails every signature as if the
 * token had been pulled out. All else, the signing included, is the real module's. */
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <p11-kit/pkcs11.h>

static CK_FUNCTION_LIST ours;
static CK_FUNCTION_LIST_PTR real;

static CK_RV get_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info)
{
    CK_RV rv = real->C_GetTokenInfo(slot, info);
    const char* flags = getenv("TOKEN_STAND_IN_FLAGS");
    if (rv == CKR_OK && flags != NULL) {
        info->flags ^= strtoul(flags, NULL, 0);
    }
    return rv;
}

static CK_RV sign_init(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
    const char* fail = getenv("TOKEN_STAND_IN_FAIL");
    if (fail != NULL && strcmp(fail, "sign") == 0) {
        return CKR_DEVICE_REMOVED;
    }
    return real->C_SignInit(session, mechanism, key);
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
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
        ours.C_SignInit = sign_init;
    }
    *list = &ours;
    return CKR_OK;
}
