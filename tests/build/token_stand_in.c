/* A PKCS#11 module for the signing tests that puts a real one (TOKEN_STAND_IN_MODULE) in front of
 * sign and shows states SoftHSM2 never reaches: TOKEN_STAND_IN_FLAGS is added to each token's flags
 * (a locked or low PIN count), and TOKEN_STAND_IN_FAIL=sign makes every signature fail as if the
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
        info->flags |= strtoul(flags, NULL, 0);
    }
    return rv;
}

static int signing_fails(void)
{
    const char* fail = getenv("TOKEN_STAND_IN_FAIL");
    return fail != NULL && strcmp(fail, "sign") == 0;
}

static CK_RV sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len,
                  CK_BYTE_PTR signature, CK_ULONG_PTR signature_len)
{
    if (signing_fails()) {
        return CKR_DEVICE_REMOVED;
    }
    return real->C_Sign(session, data, data_len, signature, signature_len);
}

static CK_RV sign_final(CK_SESSION_HANDLE session, CK_BYTE_PTR signature,
                        CK_ULONG_PTR signature_len)
{
    if (signing_fails()) {
        return CKR_DEVICE_REMOVED;
    }
    return real->C_SignFinal(session, signature, signature_len);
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
        ours.C_Sign = sign;
        ours.C_SignFinal = sign_final;
    }
    *list = &ours;
    return CKR_OK;
}
